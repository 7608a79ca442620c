// The nodes of a ratchet tree as they travel: in the ratchet_tree extension
// of a GroupInfo and in test data, a vector of optional nodes in array order.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "mls/codec.h"
#include "mls/leaf_node.h"

namespace mls {

// struct {
//     HPKEPublicKey encryption_key;
//     opaque parent_hash<V>;
//     uint32 unmerged_leaves<V>;
// } ParentNode;
struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  MLS_TLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

// struct {
//     NodeType node_type;
//     select (Node.node_type) {
//         case leaf:   LeafNode leaf_node;
//         case parent: ParentNode parent_node;
//     };
// } Node;
struct Node {
  std::variant<LeafNode, ParentNode> content;

  NodeType node_type() const { return content.index() == 0 ? NodeType::leaf : NodeType::parent; }
  const LeafNode* leaf_node() const { return std::get_if<LeafNode>(&content); }
  const ParentNode* parent_node() const { return std::get_if<ParentNode>(&content); }

  MLS_TLS_FIELDS((select<NodeType::leaf, NodeType::parent>(content)))
  friend bool operator==(const Node&, const Node&) = default;
};

// optional<Node> ratchet_tree<V>;
using RatchetTreeNodes = std::vector<std::optional<Node>>;

}  // namespace mls
