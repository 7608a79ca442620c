/*
 * Holds a group's ratchet tree as a flat array of optional nodes, leaves at even indices and
 * parents at odd ones, padded to a full binary width, with a per-node hash cache and a stale flag
 * beside it. The methods that change a node call mark, which flags that node and its ancestors as
 * stale, and refresh later recomputes only the stale hashes, bottom-up. Parent hashes build on the
 * cached hashes, and original_hash recomputes only the subtrees that a left-out leaf touches.
 * validate runs the tree checks in a fixed order, with leaf signatures verified first, on several
 * threads when the tree is large.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "mls/crypto.h"
#include "mls/leaf_checks.h"
#include "mls/tree_math.h"

namespace mls {

namespace tm = tree_math;

namespace {

// Extension types 1 to 5 may sit on a leaf without being listed in its capabilities;
// check_leaf_node skips them in that check.
bool is_default_extension(ExtensionType t) { return t >= 1 && t <= 5; }

bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string node_name(uint32_t node) { return "node " + std::to_string(node); }
std::string leaf_name(uint32_t leaf) { return "leaf " + std::to_string(leaf); }

// TreeHashInput of a leaf: node type, leaf index, optional<LeafNode>.
ProtocolResult<Bytes> leaf_hash_input(uint32_t leaf_index, const LeafNode* leaf) {
  Bytes out;
  Writer w(out);
  w.write_uint<uint8_t>(static_cast<uint8_t>(NodeType::leaf));
  w.write_uint<uint32_t>(leaf_index);
  // Presence byte of the optional: a blank leaf hashes as just its type, its index and 0, so its
  // hash still depends on its position.
  w.write_uint<uint8_t>(leaf ? 1 : 0);
  if (leaf) tls_write(w, *leaf);
  if (!w.ok()) return quorin::Err{codec_failure("tree hash input", *w.error())};
  return out;
}

// TreeHashInput of a parent: node type, optional<ParentNode>, the children's
// hashes. `unmerged` replaces the node's unmerged leaves when set (the
// original-sibling hash leaves some out).
ProtocolResult<Bytes> parent_hash_input(const ParentNode* parent, const std::vector<uint32_t>* unmerged, ByteView left,
                                        ByteView right) {
  Bytes out;
  Writer w(out);
  w.write_uint<uint8_t>(static_cast<uint8_t>(NodeType::parent));
  // A blank parent writes only the 0 flag before the children's hashes, so its hash still covers
  // everything below it.
  w.write_uint<uint8_t>(parent ? 1 : 0);
  if (parent) {
    tls_write(w, parent->encryption_key);
    tls_write(w, parent->parent_hash);
    tls_write(w, unmerged ? *unmerged : parent->unmerged_leaves);
  }
  tls_write(w, left);
  tls_write(w, right);
  if (!w.ok()) return quorin::Err{codec_failure("tree hash input", *w.error())};
  return out;
}

bool leaf_signature_verifies(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index) {
  // An encoding failure counts as not verified; check_leaf_node then checks the leaf again and
  // reports the actual error.
  auto tbs = encode(LeafNodeTBS{leaf, group_id, leaf_index});
  return tbs.ok() && verify_with_label(leaf.signature_key, "LeafNodeTBS", *tbs, leaf.signature);
}

// Below this many leaves per thread, starting a thread costs more than it
// saves: a verification takes about as long as starting one.
constexpr uint32_t kLeavesPerThread = 16;
// Leaves a thread takes at a time.
constexpr uint32_t kLeavesPerTake = 4;

// Per leaf, whether it is occupied and its signature verifies, the leaves
// shared out over the machine's cores (a small tree stays on this thread).
// Only a yes is used as it stands: a leaf that fails is checked again in
// leaf order, so the error reported is the one a check in that order gives.
std::vector<uint8_t> verified_leaf_signatures(const RatchetTree& tree, ByteView group_id) {
  const uint32_t n = tree.leaf_count();
  // One byte per leaf rather than vector<bool>, so threads writing different leaves never share a
  // word; blank leaves stay 0.
  std::vector<uint8_t> verified(n, 0);
  std::atomic<uint32_t> next{0};
  // Each thread takes the next few leaves until none are left, so a core
  // that others also use does not hold the rest up.
  auto work = [&] {
    // Each fetch_add claims its own block of four leaves: with n = 10 the blocks start at 0, 4 and
    // 8, the last cut to 8..9, and any later take ends that thread's loop.
    for (uint32_t from; (from = next.fetch_add(kLeavesPerTake)) < n;) {
      const uint32_t to = std::min(n, from + kLeavesPerTake);
      for (uint32_t i = from; i < to; ++i)
        if (const LeafNode* l = tree.leaf(i)) verified[i] = leaf_signature_verifies(*l, group_id, i) ? 1 : 0;
    }
  };
  // Worker count, this thread included: one per 16 leaves, capped by the cores. E.g. 100 leaves on
  // 8 cores gives min(8, 6) = 6; under 16 leaves gives 0, so this thread does everything.
  const uint32_t threads = std::min(std::max(std::thread::hardware_concurrency(), 1u), n / kLeavesPerThread);
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  for (uint32_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running, and this one, do the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
  return verified;
}

// validate_leaf_node, with the signature taken as verified when `verified`.
ProtocolResult<quorin::Unit> check_leaf_node(const LeafNode& leaf, const LeafCheck& check, bool verified) {
  // A key package has no leaf index, so its errors say "key package" and its signature is checked
  // with index 0.
  const std::string who = check.leaf_index ? leaf_name(*check.leaf_index) : "key package";
  if (check.expected_source && leaf.leaf_node_source() != *check.expected_source)
    return protocol_error(who + ": leaf node source is not the one expected here");

  // Only a leaf that a worker thread verified skips this; a failed leaf is verified again here, so
  // the error text follows this order of checks.
  if (!verified) {
    Bytes tbs = QTRY_MAP(encode(LeafNodeTBS{leaf, check.group_id, check.leaf_index.value_or(0)}),
                         failed(who + ": leaf node"));
    if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature))
      return protocol_error(who + ": leaf node signature does not verify");
  }
  if (!usable_hpke_public_key(leaf.encryption_key))
    return protocol_error(who + ": leaf encryption key is not a usable X25519 public key");
  QTRY(check_extension_types_unique(leaf.extensions, who + ": leaf node"));

  const Capabilities& caps = leaf.capabilities;
  if (!contains(caps.versions, kMls10)) return protocol_error(who + ": capabilities do not list mls 1.0");
  if (!contains(caps.cipher_suites, kSuiteX25519Aes128GcmEd25519))
    return protocol_error(who + ": capabilities do not list the group's cipher suite");
  if (!contains(caps.credentials, leaf.credential.credential_type()))
    return protocol_error(who + ": capabilities do not list the leaf's credential type");
  // Apart from the default types, every extension on the leaf must appear in its capabilities.
  for (const Extension& e : leaf.extensions)
    if (!is_default_extension(e.extension_type) && !contains(caps.extensions, e.extension_type))
      return protocol_error(who + ": leaf carries extension " + std::to_string(e.extension_type) +
                            " its capabilities do not list");

  if (check.group_extensions) QTRY(check_supports_group(caps, *check.group_extensions, who));

  // Checked only when the leaf has a lifetime and the caller gave a time; both ends are inclusive.
  if (const Lifetime* life = leaf.lifetime(); life && check.now) {
    if (*check.now < life->not_before) return protocol_error(who + ": leaf node lifetime has not begun");
    if (*check.now > life->not_after) return protocol_error(who + ": leaf node lifetime has ended");
  }
  return quorin::Unit{};
}

}  // namespace

// ---------------------------------------------------------------------------
// Leaf node validation

ProtocolResult<quorin::Unit> validate_leaf_node(const LeafNode& leaf, const LeafCheck& check) {
  return check_leaf_node(leaf, check, false);
}

// ---------------------------------------------------------------------------
// Shape

RatchetTree::RatchetTree(LeafNode first) {
  nodes_.emplace_back(Node{std::move(first)});
  hash_.resize(1);
  stale_.assign(1, true);
}

ProtocolResult<RatchetTree> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  if (nodes.empty()) return protocol_error("ratchet tree is empty");
  if (!nodes.back()) return protocol_error("ratchet tree ends with a blank node");
  if (nodes.size() % 2 == 0) return protocol_error("ratchet tree has an even number of nodes");
  // Full width: 2^(k+1) - 1 nodes for 2^k leaves.
  size_t width = 1;
  while (width < nodes.size()) width = 2 * width + 1;
  // E.g. 5 nodes take width 1, 3, 7, so the tree pads to 7 nodes (4 leaves); widths beyond 2^31 -
  // 1 are refused so node indices fit in uint32.
  if (width > (size_t{1} << 31)) return protocol_error("ratchet tree is too large");
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // Even indices must hold leaves and odd ones parents; add_leaf and set_path_parent_hashes rely
    // on this when they take a parent's content with std::get.
    NodeType want = i % 2 == 0 ? NodeType::leaf : NodeType::parent;
    if (nodes[i]->node_type() != want)
      return protocol_error(node_name(static_cast<uint32_t>(i)) + " has the wrong node type for its position");
  }
  RatchetTree tree;
  tree.nodes_ = std::move(nodes);
  tree.nodes_.resize(width);
  // Unmerged leaves name members below their parent; resolutions rely on it.
  for (uint32_t p = 1; p < width; p += 2) {
    const ParentNode* pn = tree.parent(p);
    if (!pn) continue;
    // Run after padding, so leaf_in_subtree and leaf see the full width; an index past the last
    // leaf is refused before its subtree test.
    for (uint32_t u : pn->unmerged_leaves)
      if (u >= tree.leaf_count() || !tree.leaf_in_subtree(u, p) || !tree.leaf(u))
        return protocol_error("unmerged leaf " + std::to_string(u) + " of " + node_name(p) +
                              " is not a member below it");
  }
  tree.hash_.resize(width);
  // Nothing is cached yet, so every node starts stale and the first hash request computes all of
  // them.
  tree.stale_.assign(width, true);
  return tree;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  // Trailing blanks are dropped, so a tree padded by from_nodes or grow comes back in its shortest
  // form.
  return RatchetTreeNodes(nodes_.begin(), nodes_.begin() + static_cast<std::ptrdiff_t>(end));
}

uint32_t RatchetTree::root() const { return tm::root(leaf_count()); }

const LeafNode* RatchetTree::leaf(uint32_t leaf_index) const {
  // Widened to 64 bits so a large leaf index cannot wrap round to a valid node; out of range or
  // blank gives null.
  uint64_t n = uint64_t{2} * leaf_index;
  if (n >= nodes_.size() || !nodes_[n]) return nullptr;
  return nodes_[n]->leaf_node();
}

const ParentNode* RatchetTree::parent(uint32_t node) const {
  if (node >= nodes_.size() || !nodes_[node]) return nullptr;
  return nodes_[node]->parent_node();
}

const Bytes& RatchetTree::encryption_key(uint32_t node) const {
  const Node& n = *nodes_.at(node);
  if (const LeafNode* l = n.leaf_node()) return l->encryption_key;
  return n.parent_node()->encryption_key;
}

bool RatchetTree::leaf_in_subtree(uint32_t leaf_index, uint32_t node) const {
  uint32_t x = 2 * leaf_index;
  uint32_t k = tm::level(node);
  // The subtree of `node` spans node indices node - (2^k - 1) .. node + (2^k - 1).
  uint32_t span = (uint32_t{1} << k) - 1;
  // E.g. node 3 is level 2 with span 3, covering nodes 0 to 6, so leaf 2 (node 4) passes: 4 + 3 >=
  // 3 and 4 <= 6.
  return x + span >= node && x <= node + span;
}

// A non-blank leaf stands for itself, a non-blank parent stands for itself plus its unmerged
// leaves as node indices, and a blank parent is replaced by its children's resolutions; excluded
// holds leaf indices.
std::vector<uint32_t> RatchetTree::resolution(uint32_t node, const std::vector<uint32_t>& excluded) const {
  std::vector<uint32_t> out;
  auto excluded_leaf = [&](uint32_t leaf_index) {
    return std::find(excluded.begin(), excluded.end(), leaf_index) != excluded.end();
  };
  auto walk = [&](auto&& self, uint32_t x) -> void {
    if (tm::level(x) == 0) {
      if (nodes_[x] && !excluded_leaf(x / 2)) out.push_back(x);
      return;
    }
    if (const ParentNode* p = parent(x)) {
      out.push_back(x);
      for (uint32_t u : p->unmerged_leaves)
        if (!excluded_leaf(u)) out.push_back(2 * u);
      return;
    }
    self(self, *tm::left(x));
    self(self, *tm::right(x));
  };
  walk(walk, node);
  return out;
}

bool RatchetTree::subtree_empty(uint32_t x) const {
  if (nodes_[x]) return false;
  if (tm::level(x) == 0) return true;
  return subtree_empty(*tm::left(x)) && subtree_empty(*tm::right(x));
}

std::vector<PathStep> RatchetTree::filtered_direct_path(uint32_t leaf_index) const {
  std::vector<PathStep> out;
  uint32_t r = root();
  uint32_t x = 2 * leaf_index;
  while (x != r) {
    uint32_t p = *tm::parent(x, leaf_count());
    uint32_t s = *tm::sibling(x, leaf_count());
    // Parents whose copath subtree is entirely blank are skipped, so e.g. in a 2-leaf tree with
    // leaf 1 blank, leaf 0's path is empty.
    if (!subtree_empty(s)) out.push_back({p, s});
    x = p;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Changes

void RatchetTree::mark(uint32_t node) {
  // The node itself is always flagged; the walk then goes up only while the ancestors are not yet
  // stale, and stops at the root, which has no parent.
  uint32_t r = root();
  // A stale node's ancestors are already stale.
  for (uint32_t x = node; !stale_[x] || x == node; x = *tm::parent(x, leaf_count())) {
    stale_[x] = true;
    if (x == r) break;
  }
}

void RatchetTree::grow() {
  // The old tree becomes the left half of the new one, with the same node
  // indices, so its cached hashes stay valid; the new root and right half
  // start blank and stale.
  size_t width = nodes_.size() * 2 + 1;
  // E.g. 7 nodes (4 leaves) become 15: nodes 0..6 keep their indices, 7 is the new root and 8..14
  // the blank right half.
  nodes_.resize(width);
  hash_.resize(width);
  stale_.resize(width, true);
}

std::vector<uint32_t> RatchetTree::leaves_for_adds(size_t count, std::vector<uint32_t> removed) const {
  std::sort(removed.begin(), removed.end());
  std::vector<uint32_t> out;
  // Takes the lowest leaf indices that are blank or being removed; past the last leaf, leaf()
  // gives null, so the loop always fills count. E.g. 4 leaves, leaf 3 removed, count 2 gives 3 and
  // 4.
  for (uint32_t i = 0; out.size() < count; ++i)
    if (!leaf(i) || std::binary_search(removed.begin(), removed.end(), i)) out.push_back(i);
  return out;
}

uint32_t RatchetTree::add_leaf(LeafNode leaf) {
  uint32_t index = 0;
  while (index < leaf_count() && nodes_[2 * index]) ++index;
  // With no blank leaf, doubling puts index, the old leaf count, at the first leaf of the new
  // right half.
  if (index == leaf_count()) grow();
  uint32_t x = 2 * index;
  nodes_[x] = Node{std::move(leaf)};
  // Flags the leaf and all its ancestors as stale, which covers the unmerged lists changed below.
  mark(x);
  uint32_t r = root();
  while (x != r) {
    x = *tm::parent(x, leaf_count());
    if (nodes_[x]) {
      auto& unmerged = std::get<ParentNode>(nodes_[x]->content).unmerged_leaves;
      // The new leaf becomes unmerged at each non-blank ancestor, inserted in order so that each
      // list stays increasing, as validate requires.
      unmerged.insert(std::upper_bound(unmerged.begin(), unmerged.end(), index), index);
    }
  }
  return index;
}

void RatchetTree::update_leaf(uint32_t leaf_index, LeafNode leaf) {
  set_leaf(leaf_index, std::move(leaf));
  blank_direct_path(leaf_index);
}

void RatchetTree::remove_leaf(uint32_t leaf_index) {
  nodes_.at(2 * leaf_index).reset();
  mark(2 * leaf_index);
  blank_direct_path(leaf_index);
  // Truncation comes last, after the leaf and its path are blank, so a right half left with no
  // members can be dropped.
  truncate();
}

void RatchetTree::set_leaf(uint32_t leaf_index, LeafNode leaf) {
  nodes_.at(2 * leaf_index) = Node{std::move(leaf)};
  mark(2 * leaf_index);
}

void RatchetTree::set_parent(uint32_t node, ParentNode parent) {
  nodes_.at(node) = Node{std::move(parent)};
  mark(node);
}

void RatchetTree::blank_direct_path(uint32_t leaf_index) {
  uint32_t r = root();
  for (uint32_t x = 2 * leaf_index; x != r;) {
    x = *tm::parent(x, leaf_count());
    nodes_[x].reset();
  }
  // Marking the leaf also flags the blanked ancestors, whose hashes have changed.
  mark(2 * leaf_index);
}

void RatchetTree::truncate() {
  while (leaf_count() > 1) {
    uint32_t half = leaf_count() / 2;
    bool right_empty = true;
    // Halves the tree while every leaf in its right half is blank, keeping at least one leaf; e.g.
    // 4 leaves with 2 and 3 blank go from 7 nodes to 3.
    for (uint32_t i = half; i < leaf_count() && right_empty; ++i) right_empty = !nodes_[2 * i];
    if (!right_empty) break;
    size_t width = nodes_.size() / 2;
    nodes_.resize(width);
    hash_.resize(width);
    stale_.resize(width);
  }
}

// ---------------------------------------------------------------------------
// Hashes

namespace {
ProtocolResult<Bytes> hash(ByteView data) {
  auto h = sha256(data);
  if (!h) return quorin::Err{crypto_failure("tree hash", h.error())};
  return std::move(h).value();
}
}  // namespace

ProtocolResult<quorin::Unit> RatchetTree::refresh(uint32_t x) const {
  // A node that is not stale returns at once, so a hash request recomputes only the stale nodes.
  if (!stale_.at(x)) return quorin::Unit{};
  if (tm::level(x) == 0) {
    const LeafNode* l = nodes_[x] ? nodes_[x]->leaf_node() : nullptr;
    hash_[x] = QTRY(hash(QTRY(leaf_hash_input(x / 2, l))));
  } else {
    uint32_t l = *tm::left(x), r = *tm::right(x);
    QTRY(refresh(l));
    QTRY(refresh(r));
    hash_[x] = QTRY(hash(QTRY(parent_hash_input(parent(x), nullptr, hash_[l], hash_[r]))));
  }
  stale_[x] = false;
  ++hashes_computed_;
  return quorin::Unit{};
}

ProtocolResult<Bytes> RatchetTree::node_hash(uint32_t x) const {
  QTRY(refresh(x));
  return hash_[x];
}

// Hash of the subtree at x as if the left_out leaves were absent: subtrees without them reuse the
// cache, such a leaf hashes as blank, and each parent drops them from its unmerged list.
ProtocolResult<Bytes> RatchetTree::original_hash(uint32_t x, const std::vector<uint32_t>& left_out) const {
  bool touches = std::any_of(left_out.begin(), left_out.end(),
                             [&](uint32_t leaf_index) { return leaf_in_subtree(leaf_index, x); });
  if (!touches) return node_hash(x);
  if (tm::level(x) == 0) return hash(QTRY(leaf_hash_input(x / 2, nullptr)));
  const ParentNode* p = parent(x);
  std::vector<uint32_t> unmerged;
  if (p)
    for (uint32_t u : p->unmerged_leaves)
      if (std::find(left_out.begin(), left_out.end(), u) == left_out.end()) unmerged.push_back(u);
  Bytes left = QTRY(original_hash(*tm::left(x), left_out));
  Bytes right = QTRY(original_hash(*tm::right(x), left_out));
  return hash(QTRY(parent_hash_input(p, &unmerged, left, right)));
}

ProtocolResult<Bytes> RatchetTree::parent_hash(uint32_t parent_node, uint32_t copath_child) const {
  const ParentNode& p = *parent(parent_node);
  // The sibling is hashed without this parent's own unmerged leaves.
  Bytes sibling = QTRY(original_hash(copath_child, p.unmerged_leaves));
  Bytes input;
  Writer w(input);
  tls_write(w, p.encryption_key);
  tls_write(w, p.parent_hash);
  tls_write(w, sibling);
  if (!w.ok()) return quorin::Err{codec_failure("parent hash input", *w.error())};
  return hash(input);
}

ProtocolResult<Bytes> RatchetTree::set_path_parent_hashes(uint32_t leaf_index) {
  std::vector<PathStep> path = filtered_direct_path(leaf_index);
  // From the root down: each node's parent hash covers the one above it.
  Bytes above;
  // The root end of the path comes first: e.g. with steps [a, b], b gets an empty parent hash, a
  // gets parent_hash(b), and parent_hash(a) is returned for the leaf.
  for (size_t i = path.size(); i-- > 0;) {
    auto& p = std::get<ParentNode>(nodes_[path[i].node]->content);
    p.parent_hash = above;
    mark(path[i].node);
    // Computed after the field is set, because the node's own parent_hash is part of its input.
    above = QTRY(parent_hash(path[i].node, path[i].copath_child));
  }
  return above;
}

// ---------------------------------------------------------------------------
// Checks

ProtocolResult<quorin::Unit> RatchetTree::verify_parent_hashes() const {
  for (uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent(p);
    if (!pn) continue;
    int links = 0;
    // Each child is tried as the side the link came from, with the other child as the copath
    // sibling.
    for (auto [child, sibling] : {std::pair{*tm::left(p), *tm::right(p)}, std::pair{*tm::right(p), *tm::left(p)}}) {
      Bytes want = QTRY(parent_hash(p, sibling));
      std::vector<uint32_t> res = resolution(child);
      // The unmerged leaves of p below this child, as node indices.
      std::vector<uint32_t> unmerged_here;
      for (uint32_t u : pn->unmerged_leaves)
        if (leaf_in_subtree(u, child)) unmerged_here.push_back(2 * u);
      std::sort(unmerged_here.begin(), unmerged_here.end());
      for (uint32_t d : res) {
        const Node& dn = *nodes_[d];
        const Bytes* ph = dn.leaf_node() ? dn.leaf_node()->parent_hash() : &dn.parent_node()->parent_hash;
        // A leaf whose parent_hash() gives null, or a node with a different value, cannot be the
        // link.
        if (!ph || *ph != want) continue;
        std::vector<uint32_t> rest;
        for (uint32_t r : res)
          if (r != d) rest.push_back(r);
        std::sort(rest.begin(), rest.end());
        // A match counts only if the rest of the resolution is exactly p's unmerged leaves under
        // that child.
        if (rest == unmerged_here) ++links;
      }
    }
    if (links == 0) return protocol_error("parent hash of " + node_name(p) + " is not matched by any node below it");
    if (links > 1)
      return protocol_error("parent hash of " + node_name(p) + " is matched by more than one node below it");
  }
  return quorin::Unit{};
}

ProtocolResult<quorin::Unit> RatchetTree::check_unique_keys() const {
  std::set<Bytes> encryption_keys;
  std::set<Bytes> signature_keys;
  for (uint32_t x = 0; x < nodes_.size(); ++x) {
    if (!nodes_[x]) continue;
    // Leaves and parents share one set of encryption keys, so a parent that reuses a leaf's key is
    // also caught.
    if (!encryption_keys.insert(encryption_key(x)).second)
      return protocol_error("encryption key of " + node_name(x) + " appears twice in the tree");
    if (const LeafNode* l = nodes_[x]->leaf_node())
      if (!signature_keys.insert(l->signature_key).second)
        return protocol_error("signature key of " + leaf_name(x / 2) + " appears twice in the tree");
  }
  return quorin::Unit{};
}

ProtocolResult<quorin::Unit> RatchetTree::validate(const GroupContext& context, std::optional<uint64_t> now) const {
  if (context.cipher_suite != kSuiteX25519Aes128GcmEd25519) return protocol_error("unsupported cipher suite");
  if (QTRY(tree_hash()) != context.tree_hash) return protocol_error("tree hash does not match the group context");

  // Leaves before parent hashes, so a tampered leaf is reported as such
  // rather than as the parent hash it also breaks. Credential types in use,
  // for the check that every member supports them.
  std::set<CredentialType> in_use;
  for (uint32_t i = 0; i < leaf_count(); ++i)
    if (const LeafNode* l = leaf(i)) in_use.insert(l->credential.credential_type());
  const std::vector<uint8_t> verified = verified_leaf_signatures(*this, context.group_id);
  for (uint32_t i = 0; i < leaf_count(); ++i) {
    const LeafNode* l = leaf(i);
    if (!l) continue;
    LeafCheck check{context.group_id, i, &context.extensions, now, std::nullopt};
    QTRY(check_leaf_node(*l, check, verified[i] != 0));
    // Each leaf must list every credential type that any member uses, not only its own.
    for (CredentialType t : in_use)
      if (!contains(l->capabilities.credentials, t))
        return protocol_error(leaf_name(i) + ": capabilities do not list credential type " + std::to_string(t) +
                              " used in the group");
  }

  // A parent key nobody can encrypt to would stop every commit whose path
  // passes it.
  for (uint32_t p = 1; p < nodes_.size(); p += 2)
    if (const ParentNode* pn = parent(p); pn && !usable_hpke_public_key(pn->encryption_key))
      return protocol_error("encryption key of " + node_name(p) + " is not a usable X25519 public key");

  QTRY(verify_parent_hashes());

  for (uint32_t p = 1; p < nodes_.size(); p += 2) {
    const ParentNode* pn = parent(p);
    if (!pn) continue;
    const auto& unmerged = pn->unmerged_leaves;
    if (!std::is_sorted(unmerged.begin(), unmerged.end()) ||
        std::adjacent_find(unmerged.begin(), unmerged.end()) != unmerged.end())
      return protocol_error("unmerged leaves of " + node_name(p) + " are not in increasing order");
    for (uint32_t u : unmerged) {
      // Each non-blank parent between u and p must list u too; e.g. leaf 0 unmerged at node 3 must
      // also be unmerged at node 1 when node 1 is non-blank.
      for (uint32_t x = *tm::parent(2 * u, leaf_count()); x != p; x = *tm::parent(x, leaf_count())) {
        const ParentNode* between = parent(x);
        if (between && std::find(between->unmerged_leaves.begin(), between->unmerged_leaves.end(), u) ==
                           between->unmerged_leaves.end())
          return protocol_error("unmerged leaf " + std::to_string(u) + " of " + node_name(p) + " is missing at " +
                                node_name(x));
      }
    }
  }
  QTRY(check_unique_keys());
  return quorin::Unit{};
}

}  // namespace mls
