// The storage forms of the secret tree and its sender ratchets.
#include <string>

#include "mls/crypto.h"
#include "mls/secret_tree.h"
#include "mls/stored_codecs.h"

namespace mls {

// --- Ratchets ------------------------------------------------------------------

size_t Codec<SenderRatchet>::size(const SenderRatchet& v) {
  size_t n = tls_size(v.secret_) + 4 + 4;
  for (const auto& [g, k] : v.skipped_) n += tls_size(k);
  return n;
}
void Codec<SenderRatchet>::write(Writer& w, const SenderRatchet& v) {
  tls_write(w, v.secret_);
  w.write_uint<uint32_t>(v.generation_);
  w.write_uint<uint32_t>(static_cast<uint32_t>(v.skipped_.size()));
  for (const auto& [g, k] : v.skipped_) tls_write(w, k);
}
void Codec<SenderRatchet>::read(Reader& r, SenderRatchet& v) {
  tls_read(r, v.secret_);
  v.generation_ = r.read_uint<uint32_t>();
  uint32_t n = r.read_uint<uint32_t>();
  if (r.ok() && v.secret_.size() != kHashSize) {
    r.fail(CodecError::decoding_error("stored ratchet has a secret of " + std::to_string(v.secret_.size()) + " bytes"));
    return;
  }
  v.skipped_.clear();
  // Kept keys are the generations skipped, each once, in increasing order.
  int64_t last = -1;
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    MessageKey k;
    tls_read(r, k);
    if (!r.ok()) return;
    if (int64_t{k.generation} <= last || k.generation >= v.generation_) {
      r.fail(CodecError::decoding_error("stored ratchet keeps a key of generation " + std::to_string(k.generation) +
                                        " that it cannot have skipped"));
      return;
    }
    // An AEAD key and nonce as the suite's AES-128-GCM takes them.
    if (k.key.size() != kAeadKeySize || k.nonce.size() != kAeadNonceSize) {
      r.fail(CodecError::decoding_error("stored ratchet keeps a key of " + std::to_string(k.key.size()) +
                                        " bytes and a nonce of " + std::to_string(k.nonce.size()) + " bytes"));
      return;
    }
    last = k.generation;
    v.skipped_.emplace(k.generation, std::move(k));
  }
}

namespace {

uint8_t ratchet_flags(const std::optional<SenderRatchet>& h, const std::optional<SenderRatchet>& a) {
  return static_cast<uint8_t>((h ? 1 : 0) | (a ? 2 : 0));
}

// A leaf's two ratchets: a leaf is opened into both at once, so a sender
// holds both or neither, and one alone is damage.
constexpr uint8_t kBothRatchets = 3;
template <typename LeafRatchets>
void read_ratchets(Reader& r, uint32_t leaf, uint8_t flags, LeafRatchets& lr) {
  if (flags != kBothRatchets) {
    r.fail(CodecError::decoding_error(flags == 1 || flags == 2
                                          ? "stored secret tree holds one ratchet of leaf " + std::to_string(leaf)
                                          : "stored secret tree has ratchet flags " + std::to_string(flags) +
                                                " at leaf " + std::to_string(leaf)));
    return;
  }
  tls_read(r, lr.handshake.emplace(SecretBytes{}));
  tls_read(r, lr.application.emplace(SecretBytes{}));
}

// A leaf count as the tree is built: a power of two, and no larger than the
// groups this program stores. Checked before anything is allocated for it.
bool leaf_count_fits(Reader& r, uint32_t leaves) {
  if (!r.ok()) return false;
  if (leaves == 0 || (leaves & (leaves - 1)) != 0 || leaves > kMaxStoredLeaves) {
    r.fail(CodecError::decoding_error("stored secret tree has " + std::to_string(leaves) +
                                      " leaves, not a power of two up to " + std::to_string(kMaxStoredLeaves)));
    return false;
  }
  return true;
}

// A node's secret as derived; the ones used up are left out (or, in the
// earlier form, empty).
void check_node_secret(Reader& r, uint32_t node, const SecretBytes& secret) {
  if (r.ok() && secret.size() != kHashSize)
    r.fail(CodecError::decoding_error("stored secret tree has a secret of " + std::to_string(secret.size()) +
                                      " bytes at node " + std::to_string(node)));
}
}  // namespace

// Only what is there is stored: the node secrets not yet split and the
// ratchets of the senders seen, each with its index, in increasing order.
// A fresh epoch's tree is its root secret alone, whatever the group's size,
// and a message writes what its sender's path left.
//
//   uint32 leaf_count;
//   uint32 n; n x (uint32 node; opaque secret<V>)        node < 2 * leaf_count - 1
//   uint32 m; m x (uint32 leaf; uint8 flags; ratchets)    flags: 1 handshake, 2 application
size_t Codec<SecretTree>::size(const SecretTree& v) {
  size_t n = 4 + 4 + 4;
  for (const auto& [i, s] : v.nodes_) n += 4 + tls_size(s);
  for (const auto& [i, lr] : v.ratchets_) {
    n += 4 + 1;
    if (lr.handshake) n += tls_size(*lr.handshake);
    if (lr.application) n += tls_size(*lr.application);
  }
  return n;
}

void Codec<SecretTree>::write(Writer& w, const SecretTree& v) {
  w.write_uint<uint32_t>(v.leaf_count_);
  w.write_uint<uint32_t>(static_cast<uint32_t>(v.nodes_.size()));
  for (const auto& [i, s] : v.nodes_) {
    w.write_uint<uint32_t>(i);
    tls_write(w, s);
  }
  w.write_uint<uint32_t>(static_cast<uint32_t>(v.ratchets_.size()));
  for (const auto& [i, lr] : v.ratchets_) {
    w.write_uint<uint32_t>(i);
    w.write_uint<uint8_t>(ratchet_flags(lr.handshake, lr.application));
    if (lr.handshake) tls_write(w, *lr.handshake);
    if (lr.application) tls_write(w, *lr.application);
  }
}

void Codec<SecretTree>::read(Reader& r, SecretTree& v) {
  const uint32_t leaves = r.read_uint<uint32_t>();
  if (!leaf_count_fits(r, leaves)) return;
  const uint32_t width = 2 * leaves - 1;
  v.leaf_count_ = leaves;
  v.nodes_.clear();
  v.ratchets_.clear();
  // Each index is checked before it is used; every entry takes bytes, so
  // the counts cost no more than the input.
  const uint32_t n = r.read_uint<uint32_t>();
  int64_t last = -1;
  for (uint32_t k = 0; k < n && r.ok(); ++k) {
    const uint32_t i = r.read_uint<uint32_t>();
    if (!r.ok()) return;
    if (i >= width || int64_t{i} <= last) {
      r.fail(CodecError::decoding_error("stored secret tree names node " + std::to_string(i) + " out of order"));
      return;
    }
    last = i;
    SecretBytes secret;
    tls_read(r, secret);
    check_node_secret(r, i, secret);
    if (r.ok()) v.nodes_.emplace_hint(v.nodes_.end(), i, std::move(secret));
  }
  const uint32_t m = r.read_uint<uint32_t>();
  last = -1;
  for (uint32_t k = 0; k < m && r.ok(); ++k) {
    const uint32_t i = r.read_uint<uint32_t>();
    const uint8_t flags = r.read_uint<uint8_t>();
    if (!r.ok()) return;
    if (i >= leaves || int64_t{i} <= last) {
      r.fail(CodecError::decoding_error("stored secret tree names leaf " + std::to_string(i) + " out of order"));
      return;
    }
    last = i;
    read_ratchets(r, i, flags, v.ratchets_[i]);
  }
}

// The form stored before: every node and every leaf, present or not.
void Codec<SecretTree>::read_dense(Reader& r, SecretTree& v) {
  const uint32_t n_nodes = r.read_uint<uint32_t>();
  if (!r.ok()) return;
  if (n_nodes % 2 == 0) {
    r.fail(CodecError::decoding_error("stored secret tree has " + std::to_string(n_nodes) + " nodes"));
    return;
  }
  const uint32_t leaves = n_nodes / 2 + 1;
  if (!leaf_count_fits(r, leaves)) return;
  v.leaf_count_ = leaves;
  v.nodes_.clear();
  v.ratchets_.clear();
  for (uint32_t i = 0; i < n_nodes && r.ok(); ++i) {
    SecretBytes secret;
    tls_read(r, secret);
    if (secret.empty()) continue;
    check_node_secret(r, i, secret);
    if (r.ok()) v.nodes_.emplace_hint(v.nodes_.end(), i, std::move(secret));
  }
  const uint32_t n_leaves = r.read_uint<uint32_t>();
  if (r.ok() && n_leaves != leaves) {
    r.fail(CodecError::decoding_error("stored secret tree has " + std::to_string(n_leaves) + " leaves for " +
                                      std::to_string(n_nodes) + " nodes"));
    return;
  }
  for (uint32_t i = 0; i < leaves && r.ok(); ++i) {
    const uint8_t flags = r.read_uint<uint8_t>();
    if (r.ok() && flags != 0) read_ratchets(r, i, flags, v.ratchets_[i]);
  }
}

}  // namespace mls
