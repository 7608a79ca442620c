/*
 * Derives each epoch's message keys on demand. `ratchet` is the entry point: the first time a leaf
 * is asked for, `open_leaf` splits node secrets from the root down to it and turns the leaf's
 * secret into a handshake ratchet and an application ratchet. Each `SenderRatchet` steps one
 * generation at a time and keeps a few skipped keys for late messages. `sender_data_key` derives
 * the sender-data key and nonce from a ciphertext sample, and `PastEpochs` holds recent epochs
 * newest first.
 */
#include "mls/secret_tree.h"

#include <algorithm>
#include <limits>
#include <string>

#include "mls/crypto.h"
#include "mls/tree_math.h"

namespace mls {

namespace tm = tree_math;

// ---------------------------------------------------------------------------
// SenderRatchet

ProtocolResult<MessageKey> SenderRatchet::step() {
  // Stepping at the largest generation would wrap `generation_` to zero and hand out generation
  // numbers twice, so the ratchet stops there.
  if (generation_ == std::numeric_limits<uint32_t>::max()) return protocol_error("sender ratchet is exhausted");
  MessageKey k;
  k.generation = generation_;
  k.key = QTRY_MAP(derive_tree_secret(secret_, "key", generation_, kAeadKeySize), failed("ratchet key"));
  k.nonce = QTRY_MAP(derive_tree_secret(secret_, "nonce", generation_, kAeadNonceSize), failed("ratchet nonce"));
  // The key and nonce come from the old secret before it is replaced, so a used generation cannot
  // be derived again from the ratchet's state.
  secret_ = QTRY_MAP(derive_tree_secret(secret_, "secret", generation_, kHashSize), failed("ratchet secret"));
  ++generation_;
  ++derivations_;
  return k;
}

ProtocolResult<MessageKey> SenderRatchet::next() { return step(); }

ProtocolResult<MessageKey> SenderRatchet::take(uint32_t generation, const RatchetLimits& limits) {
  // An older generation can only come from `skipped_`; erasing it there means each kept key opens
  // one message.
  if (generation < generation_) {
    auto it = skipped_.find(generation);
    if (it == skipped_.end())
      return protocol_error("key of generation " + std::to_string(generation) + " was used or is too old");
    MessageKey k = std::move(it->second);
    skipped_.erase(it);
    return k;
  }
  // Checked before any derivation: a forged far-off generation costs nothing.
  if (generation - generation_ > limits.max_forward_distance)
    return protocol_error("generation " + std::to_string(generation) + " is too far ahead");
  // Example: `generation_` 3, take(6), tolerance 5: generations 3, 4 and 5 are kept and the final
  // step returns 6, leaving `generation_` at 7.
  while (generation_ < generation) {
    MessageKey k = QTRY(step());
    if (limits.out_of_order_tolerance == 0) continue;
    // The map is ordered by generation, so a full store drops its oldest key to make room.
    if (skipped_.size() == limits.out_of_order_tolerance) skipped_.erase(skipped_.begin());
    uint32_t g = k.generation;
    skipped_.emplace(g, std::move(k));
  }
  return step();
}

// The limits are not applied here, and an entry already kept for the same generation is
// overwritten.
void SenderRatchet::keep(MessageKey key) {
  const uint32_t g = key.generation;
  skipped_.insert_or_assign(g, std::move(key));
}

// ---------------------------------------------------------------------------
// SecretTree

SecretTree::SecretTree(const SecretBytes& encryption_secret, uint32_t leaf_count) : leaf_count_(leaf_count) {
  // With an empty secret nothing is held, so every later `open_leaf` ends in the "is gone" error.
  if (!encryption_secret.empty()) nodes_.emplace(tm::root(leaf_count), encryption_secret);
}

ProtocolResult<quorin::Unit> SecretTree::open_leaf(uint32_t leaf_index) {
  // Walk down from the root, splitting each node that still holds its
  // secret; a node already split has handed its secret to its children.
  uint32_t target = tm::leaf_to_node(leaf_index);
  uint32_t x = tm::root(leaf_count());
  while (x != target) {
    uint32_t l = *tm::left(x), r = *tm::right(x);
    if (auto it = nodes_.find(x); it != nodes_.end()) {
      SecretBytes left =
          QTRY_MAP(expand_with_label(it->second, "tree", as_bytes("left"), kHashSize), failed("secret tree"));
      SecretBytes right =
          QTRY_MAP(expand_with_label(it->second, "tree", as_bytes("right"), kHashSize), failed("secret tree"));
      nodes_.erase(it);
      nodes_.insert_or_assign(l, std::move(left));
      nodes_.insert_or_assign(r, std::move(right));
      node_derivations_ += 2;
    }
    // In array order a leaf's node index is below its ancestor's exactly when the leaf lies to the
    // left. Example: 4 leaves, root 3, leaf 2 is node 4; it goes right to 5, then left to 4.
    x = target < x ? l : r;
  }
  auto it = nodes_.find(x);
  // Reached when neither the leaf nor any node on the walk down still held a secret.
  if (it == nodes_.end()) return protocol_error("secret of leaf " + std::to_string(leaf_index) + " is gone");
  SecretBytes handshake = QTRY_MAP(expand_with_label(it->second, "handshake", {}, kHashSize), failed("secret tree"));
  SecretBytes application =
      QTRY_MAP(expand_with_label(it->second, "application", {}, kHashSize), failed("secret tree"));
  nodes_.erase(it);
  LeafRatchets& lr = ratchets_[leaf_index];
  lr.handshake.emplace(std::move(handshake));
  lr.application.emplace(std::move(application));
  return quorin::Unit{};
}

ProtocolResult<SenderRatchet*> SecretTree::ratchet(uint32_t leaf_index, ContentType type) {
  if (leaf_index >= leaf_count()) return protocol_error("leaf " + std::to_string(leaf_index) + " is outside the tree");
  auto it = ratchets_.find(leaf_index);
  if (it == ratchets_.end()) {
    QTRY(open_leaf(leaf_index));
    it = ratchets_.find(leaf_index);
  }
  LeafRatchets& r = it->second;
  // `open_leaf` fills both ratchets at once, so the dereference finds one. The pointer stays valid
  // while the map entry lives.
  return type == ContentType::application ? &*r.application : &*r.handshake;
}

// ---------------------------------------------------------------------------

ProtocolResult<SenderDataKey> sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  // A ciphertext shorter than `kHashSize` is used whole as the sample.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  SenderDataKey out;
  out.key = QTRY_MAP(expand_with_label(sender_data_secret, "key", sample, kAeadKeySize), failed("sender data key"));
  out.nonce =
      QTRY_MAP(expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceSize), failed("sender data nonce"));
  return out;
}

void PastEpochs::push(EpochMessageSecrets epoch) {
  // A capacity of zero keeps no past epoch at all.
  if (capacity_ == 0) return;
  epochs_.push_front(std::move(epoch));
  while (epochs_.size() > capacity_) epochs_.pop_back();
}

EpochMessageSecrets* PastEpochs::find(uint64_t epoch) {
  // The search is linear from the newest epoch.
  for (auto& e : epochs_)
    if (e.context.epoch == epoch) return &e;
  return nullptr;
}

}  // namespace mls
