/*
 * Derives each relation from the bits of node indices: a node's level is its count of trailing one
 * bits, children and parent flip bits at or just above that level, and the root is the largest
 * all-ones index within the node width. Direct paths and copaths are walks up parent.
 */
#include "mls/tree_math.h"

namespace mls::tree_math {

namespace {

// The exponent of the largest power of two not above x (0 for 0).
uint32_t log2(uint32_t x) {
  if (x == 0) return 0;
  uint32_t k = 0;
  while ((x >> k) > 0) ++k;
  return k - 1;
}

}  // namespace

uint32_t level(uint32_t node) {
  uint32_t k = 0;
  while (((node >> k) & 1) == 1) ++k;
  return k;
}

uint32_t node_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

// For 5 leaves the width is 9, its log2 is 3, and the root is 7.
uint32_t root(uint32_t n_leaves) { return (uint32_t{1} << log2(node_width(n_leaves))) - 1; }

std::optional<uint32_t> left(uint32_t node) {
  uint32_t k = level(node);
  if (k == 0) return std::nullopt;
  return node ^ (uint32_t{1} << (k - 1));
}

std::optional<uint32_t> right(uint32_t node) {
  uint32_t k = level(node);
  if (k == 0) return std::nullopt;
  return node ^ (uint32_t{3} << (k - 1));
}

std::optional<uint32_t> parent(uint32_t node, uint32_t n_leaves) {
  if (node == root(n_leaves) || node >= node_width(n_leaves)) return std::nullopt;
  uint32_t k = level(node);
  uint32_t b = (node >> (k + 1)) & 1;
  // Sets bit k and clears bit k+1 if it was set: node 5 (level 1) gives 7^4 = 3, and node 1 gives
  // 3.
  return (node | (uint32_t{1} << k)) ^ (b << (k + 1));
}

std::optional<uint32_t> sibling(uint32_t node, uint32_t n_leaves) {
  auto p = parent(node, n_leaves);
  if (!p) return std::nullopt;
  return node < *p ? right(*p) : left(*p);
}

std::vector<uint32_t> direct_path(uint32_t node, uint32_t n_leaves) {
  std::vector<uint32_t> path;
  for (auto p = parent(node, n_leaves); p; p = parent(*p, n_leaves)) path.push_back(*p);
  return path;
}

std::vector<uint32_t> copath(uint32_t node, uint32_t n_leaves) {
  std::vector<uint32_t> out;
  for (auto x = std::optional<uint32_t>(node); x; x = parent(*x, n_leaves))
    if (auto s = sibling(*x, n_leaves)) out.push_back(*s);
  return out;
}

uint32_t common_ancestor(uint32_t a, uint32_t b) {
  // One node inside the other's subtree: the higher one.
  const uint32_t la = level(a) + 1, lb = level(b) + 1;
  // Node a lies in b's subtree when their indices agree above b's level.
  if (la <= lb && (a >> lb) == (b >> lb)) return b;
  if (lb <= la && (a >> la) == (b >> la)) return a;
  // Otherwise the common prefix of the indices, then 0111...
  uint32_t k = 0;
  while (a != b) {
    a >>= 1;
    b >>= 1;
    ++k;
  }
  // Leaves at nodes 0 and 4 need three shifts to meet at 0, so the result is 0 + 4 - 1 = 3.
  return (a << k) + (uint32_t{1} << (k - 1)) - 1;
}

}  // namespace mls::tree_math
