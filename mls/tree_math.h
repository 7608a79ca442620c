// Index arithmetic of the array-based ratchet tree: leaves sit at even node
// indices (leaf i at node 2i), parents at odd ones. `n_leaves` is the tree's
// leaf count (a power of two for an MLS tree). Relations that do not exist (a
// leaf's children, the root's parent or sibling) are empty.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mls::tree_math {

constexpr uint32_t leaf_to_node(uint32_t leaf) { return 2 * leaf; }
constexpr uint32_t node_to_leaf(uint32_t node) { return node / 2; }
constexpr bool is_leaf(uint32_t node) { return (node & 1) == 0; }

// The level of a node: leaves 0, their parents 1, and so on.
uint32_t level(uint32_t node);
// The number of nodes of a tree with n leaves.
uint32_t node_width(uint32_t n_leaves);
uint32_t root(uint32_t n_leaves);

std::optional<uint32_t> left(uint32_t node);
std::optional<uint32_t> right(uint32_t node);
std::optional<uint32_t> parent(uint32_t node, uint32_t n_leaves);
std::optional<uint32_t> sibling(uint32_t node, uint32_t n_leaves);

// From the node's parent up to the root; empty for the root.
std::vector<uint32_t> direct_path(uint32_t node, uint32_t n_leaves);
// The siblings of the node and of its direct path below the root.
std::vector<uint32_t> copath(uint32_t node, uint32_t n_leaves);
// The lowest node whose subtree holds both nodes.
uint32_t common_ancestor(uint32_t a, uint32_t b);

}  // namespace mls::tree_math
