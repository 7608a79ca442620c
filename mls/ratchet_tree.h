// The public ratchet tree of a group: leaves holding members' leaf nodes,
// parents holding the group's path keys, in array order with 2^k leaves.
//
// The tree keeps the tree hash of every node and recomputes, when asked for
// a hash, only the nodes changed since the last time (each change marks the
// node and its ancestors), so a commit that touches one direct path costs
// O(log n) hashes, not a walk over the whole tree. Growing the tree appends
// a right half and keeps the left half's hashes; truncating drops the right
// half.
//
// Private keys are not here: TreeKEM keeps them beside the tree. A
// RatchetTree is a value; copy it to try a change and keep the copy only
// when the change succeeds. Not safe for concurrent use, const calls
// included (the hash cache is filled lazily).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/bytes.h"
#include "mls/group_context.h"
#include "mls/leaf_node.h"
#include "mls/protocol_error.h"
#include "mls/tree_node.h"

namespace mls {

// One step of a leaf's filtered direct path: a parent whose copath child has
// a non-empty resolution, and that copath child.
struct PathStep {
  uint32_t node = 0;
  uint32_t copath_child = 0;
  friend bool operator==(const PathStep&, const PathStep&) = default;
};

// What a leaf node is checked against. `group_id` is the signing context of
// update and commit leaves; `now` (seconds since the Unix epoch), when set,
// is checked against a key-package leaf's lifetime; `expected_source`, when
// set, must be the leaf's source. `leaf_index` names the leaf in errors; a
// key-package leaf, which signs no index, may have none ("key package").
struct LeafCheck {
  ByteView group_id;
  std::optional<uint32_t> leaf_index;
  const ExtensionList* group_extensions = nullptr;
  std::optional<uint64_t> now;
  std::optional<LeafNodeSource> expected_source;
};

// Checks one leaf node on its own: signature over the right LeafNodeTBS,
// source, lifetime, an encryption key HPKE can encrypt to, no extension type
// twice, that its capabilities list its credential type, its own non-default
// extensions, the group's non-default extensions and everything the group's
// required_capabilities asks for. What it must share with the other leaves
// (unique keys, credential types) is `check_applied_leaves`' (leaf_checks.h).
ProtocolResult<quorin::Unit> validate_leaf_node(const LeafNode& leaf, const LeafCheck& check);

class RatchetTree {
 public:
  // A tree of one leaf.
  explicit RatchetTree(LeafNode first);

  // Reads the nodes as they travel: node kinds must match their positions,
  // the last node must be present (trailing blanks are never sent) and
  // unmerged leaves must be members below their parent; the tree is filled
  // with blanks to the full width. Nothing is validated beyond the shape; a
  // joiner calls `validate` next. The nodes become the tree's: a caller that
  // moves them in has none of them copied.
  static ProtocolResult<RatchetTree> from_nodes(RatchetTreeNodes nodes);
  // The nodes to send, trailing blanks cut.
  RatchetTreeNodes to_nodes() const;

  uint32_t leaf_count() const { return static_cast<uint32_t>((nodes_.size() + 1) / 2); }
  uint32_t node_width() const { return static_cast<uint32_t>(nodes_.size()); }
  uint32_t root() const;

  bool blank(uint32_t node) const { return !nodes_.at(node).has_value(); }
  const std::optional<Node>& node(uint32_t node) const { return nodes_.at(node); }
  // The leaf node at a leaf index, or null when blank or beyond the tree.
  const LeafNode* leaf(uint32_t leaf_index) const;
  // The parent node at a node index, or null when blank.
  const ParentNode* parent(uint32_t node) const;
  // The encryption key of a non-blank node.
  const Bytes& encryption_key(uint32_t node) const;

  // The resolution of a node (node indices, left to right), leaving out the
  // leaves in `excluded` (leaf indices), as the senders of an update path
  // leave out the members added by the same commit.
  std::vector<uint32_t> resolution(uint32_t node, const std::vector<uint32_t>& excluded = {}) const;
  // A leaf's filtered direct path, from the leaf's parent up to the root.
  std::vector<PathStep> filtered_direct_path(uint32_t leaf_index) const;

  // --- Changes. Each marks the changed nodes for the hash cache.

  // Puts the leaf at the leftmost blank leaf, growing the tree when there is
  // none, and lists it as unmerged at every non-blank parent above it.
  // Returns its leaf index.
  uint32_t add_leaf(LeafNode leaf);
  // The leaves that `count` Adds would take, in order, after the leaves in
  // `removed` are blanked: the blank ones from the left, then new ones.
  std::vector<uint32_t> leaves_for_adds(size_t count, std::vector<uint32_t> removed) const;
  // Replaces a member's leaf and blanks its direct path (an Update).
  void update_leaf(uint32_t leaf_index, LeafNode leaf);
  // Blanks a member's leaf and direct path, then cuts empty right halves.
  void remove_leaf(uint32_t leaf_index);
  void set_leaf(uint32_t leaf_index, LeafNode leaf);
  void set_parent(uint32_t node, ParentNode parent);
  void blank_direct_path(uint32_t leaf_index);
  // Halves the tree while its right half holds no member.
  void truncate();

  // --- Hashes.

  // The tree hash of the root.
  ProtocolResult<Bytes> tree_hash() const { return node_hash(root()); }
  // The tree hash of one node (recomputing only what changed).
  ProtocolResult<Bytes> node_hash(uint32_t node) const;
  // The parent hash of `parent_node` with `copath_child` as its sibling of
  // the path: Hash(ParentHashInput), the sibling's hash taken with the
  // parent's unmerged leaves left out.
  ProtocolResult<Bytes> parent_hash(uint32_t parent_node, uint32_t copath_child) const;
  // Writes the parent-hash chain along a leaf's filtered direct path into
  // its parent nodes (after a path's keys were set) and returns the value
  // the leaf must carry.
  ProtocolResult<Bytes> set_path_parent_hashes(uint32_t leaf_index);

  // How many node hashes this tree has computed, for measuring the work of
  // a change.
  uint64_t hashes_computed() const { return hashes_computed_; }

  // --- Checks.

  // Every non-blank parent is reached by exactly one parent-hash link from
  // below, so each chains down to a leaf.
  ProtocolResult<quorin::Unit> verify_parent_hashes() const;
  // Everything a joiner checks of a tree it is given: the tree hash against
  // the group context, parent hashes, every leaf (with `now` for lifetimes),
  // unmerged-leaf lists, and that no encryption or signature key appears
  // twice.
  ProtocolResult<quorin::Unit> validate(const GroupContext& context, std::optional<uint64_t> now) const;
  // That no two leaves share a signature key and no two nodes an encryption
  // key.
  ProtocolResult<quorin::Unit> check_unique_keys() const;

 private:
  RatchetTree() = default;
  void mark(uint32_t node);
  void grow();
  ProtocolResult<quorin::Unit> refresh(uint32_t node) const;
  ProtocolResult<Bytes> original_hash(uint32_t node, const std::vector<uint32_t>& left_out) const;
  bool subtree_empty(uint32_t node) const;
  bool leaf_in_subtree(uint32_t leaf_index, uint32_t node) const;

  std::vector<std::optional<Node>> nodes_;
  // Tree hash per node; `stale_[i]` when node i or a descendant changed since
  // hash_[i] was computed. A stale node's ancestors are stale too.
  mutable std::vector<Bytes> hash_;
  mutable std::vector<bool> stale_;
  mutable uint64_t hashes_computed_ = 0;
};

}  // namespace mls
