// The secret tree of an epoch and its per-sender hash ratchets: the keys and
// nonces of every PrivateMessage sent in the epoch, derived on demand from
// the encryption secret and deleted as they are used.
//
// A node's secret is replaced by its two children's as soon as a leaf below
// it is needed; a leaf's secret by its two ratchets. A ratchet keeps the
// keys of at most `out_of_order_tolerance` generations it skipped, so late
// messages still open, and refuses a generation more than
// `max_forward_distance` ahead before it derives anything, so a forged
// generation cannot make it do work. Every key is handed out once.
//
// Values; not safe for concurrent use. Copy a ratchet to try a message and
// put the copy back only when the message opened.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "mls/bytes.h"
#include "mls/group_context.h"
#include "mls/protocol_error.h"
#include "mls/wire_types.h"

namespace mls {

struct RatchetLimits {
  uint32_t out_of_order_tolerance = 5;
  uint32_t max_forward_distance = 1000;
  friend bool operator==(const RatchetLimits&, const RatchetLimits&) = default;
};

struct MessageKey {
  uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

class SenderRatchet;
class SecretTree;
// The storage form of a ratchet and of a secret tree, secrets included
// (defined in mls/secret_tree_codec.cpp).
template <>
struct Codec<SenderRatchet> {
  static size_t size(const SenderRatchet& v);
  static void write(Writer& w, const SenderRatchet& v);
  static void read(Reader& r, SenderRatchet& v);
};
template <>
struct Codec<SecretTree> {
  static size_t size(const SecretTree& v);
  static void write(Writer& w, const SecretTree& v);
  static void read(Reader& r, SecretTree& v);
  // The earlier storage form, for files written before the current one.
  static void read_dense(Reader& r, SecretTree& v);
};

class SenderRatchet {
 public:
  explicit SenderRatchet(SecretBytes secret) : secret_(std::move(secret)) {}

  // The generation `next` hands out.
  uint32_t next_generation() const { return generation_; }
  // For sending: the key of the next generation; the ratchet moves past it.
  ProtocolResult<MessageKey> next();
  // For receiving: the key of `generation`, if it is ahead by at most the
  // forward distance or one of the kept skipped generations. The key is
  // removed from the ratchet.
  ProtocolResult<MessageKey> take(uint32_t generation, const RatchetLimits& limits);

  // Keeps the key of a generation already handed out as if it had been
  // skipped, so that `take` gives it once more: for a message of this sender
  // that must still open after the key was used.
  void keep(MessageKey key);

  // How many generations this ratchet has derived.
  uint64_t derivations() const { return derivations_; }

 private:
  friend struct Codec<SenderRatchet>;
  ProtocolResult<MessageKey> step();

  SecretBytes secret_;  // of generation_
  uint32_t generation_ = 0;
  std::map<uint32_t, MessageKey> skipped_;  // at most out_of_order_tolerance, the newest
  uint64_t derivations_ = 0;
};

class SecretTree {
 public:
  // `leaf_count` is the ratchet tree's width in leaves for the epoch.
  SecretTree(const SecretBytes& encryption_secret, uint32_t leaf_count);

  uint32_t leaf_count() const { return leaf_count_; }

  // The handshake ratchet of a leaf for proposals and commits, the
  // application ratchet for application data; set up on first use.
  ProtocolResult<SenderRatchet*> ratchet(uint32_t leaf_index, ContentType type);

  // Node secrets derived so far (the tree's own work, ratchets apart).
  uint64_t node_derivations() const { return node_derivations_; }

 private:
  friend struct Codec<SecretTree>;
  ProtocolResult<quorin::Unit> open_leaf(uint32_t leaf_index);

  // Only what is held, by index, so a tree costs what it holds and not its
  // width: a fresh epoch's tree is its root secret whatever the group's size.
  uint32_t leaf_count_ = 0;
  std::map<uint32_t, SecretBytes> nodes_;  // by node: not yet split, not yet used
  struct LeafRatchets {
    std::optional<SenderRatchet> handshake;
    std::optional<SenderRatchet> application;
  };
  std::map<uint32_t, LeafRatchets> ratchets_;  // by leaf: the senders seen
  uint64_t node_derivations_ = 0;
};

// Sender-data key and nonce, from the sender data secret and the first 32
// bytes of the content ciphertext (all of it when shorter).
struct SenderDataKey {
  SecretBytes key;
  SecretBytes nonce;
};
ProtocolResult<SenderDataKey> sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

// What opening a message of an epoch needs once the group has moved past
// it: the epoch's group context, its sender-data secret and secret tree, and
// the members' signature keys as they were (empty for a blank leaf).
struct EpochMessageSecrets {
  GroupContext context;
  SecretBytes sender_data_secret;
  SecretTree secret_tree;
  std::vector<Bytes> signature_keys;
};

// The message secrets of the most recent past epochs, newest first; older
// ones are dropped (and wiped) as new ones come in.
class PastEpochs {
 public:
  explicit PastEpochs(size_t capacity = 5) : capacity_(capacity) {}
  void push(EpochMessageSecrets epoch);
  EpochMessageSecrets* find(uint64_t epoch);
  size_t size() const { return epochs_.size(); }

 private:
  size_t capacity_;
  std::deque<EpochMessageSecrets> epochs_;
};

}  // namespace mls
