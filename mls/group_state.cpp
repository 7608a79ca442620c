// The storage form of a group's state and of key-package bundles, and the
// step that merges a computed next epoch into a state.
//
// A stored group is one row: `state` (configuration, the current epoch with
// its tree, private keys and secrets, the proposal store, resumption PSKs,
// the pending commit) and `ratchets` (the secret trees of the current and
// the kept past epochs). Both are TLS-encoded behind a format byte and hold
// secrets: they are encoded into one buffer reserved at the exact length and
// wiped after the write, and read back through wiping buffers.
#include "mls/group_state.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "mls/crypto.h"
#include "mls/tree_math.h"

namespace mls {

using quorin::Err;
using quorin::Unit;

// --- Codecs of the storage form ----------------------------------------------

constexpr bool tls_known(WireFormatPolicy::Outgoing v) { return static_cast<uint8_t>(v) <= 1; }
constexpr bool tls_known(WireFormatPolicy::Incoming v) { return static_cast<uint8_t>(v) <= 2; }

// A structure encoded as the listed fields, in order, for types whose
// declarations live elsewhere.
#define MLS_STORED_FIELDS(Type, ...)                                                         \
  template <>                                                                                \
  struct Codec<Type> {                                                                       \
    template <typename V, typename F>                                                        \
    static decltype(auto) fields(V& v, F&& f) {                                              \
      return f(__VA_ARGS__);                                                                 \
    }                                                                                        \
    static size_t size(const Type& v) {                                                      \
      return fields(v, [](const auto&... f) { return (size_t{0} + ... + tls_size(f)); });     \
    }                                                                                        \
    static void write(Writer& w, const Type& v) {                                            \
      fields(v, [&w](const auto&... f) { (tls_write(w, f), ...); });                         \
    }                                                                                        \
    static void read(Reader& r, Type& v) {                                                   \
      fields(v, [&r](auto&... f) { (tls_read(r, f), ...); });                                \
    }                                                                                        \
  };

// A shared constant part, possibly absent: a presence byte, then the value.
template <typename T>
struct Codec<std::shared_ptr<const T>> {
  static size_t size(const std::shared_ptr<const T>& v) { return 1 + (v ? tls_size(*v) : 0); }
  static void write(Writer& w, const std::shared_ptr<const T>& v) {
    w.write_uint<uint8_t>(v ? 1 : 0);
    if (v) tls_write(w, *v);
  }
  static void read(Reader& r, std::shared_ptr<const T>& v) {
    uint8_t present = r.read_uint<uint8_t>();
    if (!r.ok() || present == 0) {
      v.reset();
      return;
    }
    auto p = std::make_shared<T>();
    tls_read(r, *p);
    v = std::move(p);
  }
};

template <typename K, typename V>
struct Codec<std::map<K, V>> {
  static size_t content(const std::map<K, V>& m) {
    size_t n = 0;
    for (const auto& [k, v] : m) n += tls_size(k) + tls_size(v);
    return n;
  }
  static size_t size(const std::map<K, V>& m) { return varint_size(content(m)) + content(m); }
  static void write(Writer& w, const std::map<K, V>& m) {
    w.write_varint(content(m));
    for (const auto& [k, v] : m) {
      tls_write(w, k);
      tls_write(w, v);
    }
  }
  static void read(Reader& r, std::map<K, V>& m) {
    m.clear();
    size_t outer = r.enter();
    while (r.ok() && !r.at_end()) {
      K k{};
      V v{};
      tls_read(r, k);
      tls_read(r, v);
      if (r.ok()) m.emplace(std::move(k), std::move(v));
    }
    r.leave(outer);
  }
};

MLS_STORED_FIELDS(RatchetLimits, v.out_of_order_tolerance, v.max_forward_distance)
MLS_STORED_FIELDS(WireFormatPolicy, v.outgoing, v.incoming)
MLS_STORED_FIELDS(GroupConfig, v.wire_format_policy, v.padding_size, v.max_past_epochs, v.resumption_psks_kept,
                  v.sender_ratchet, v.ratchet_tree_in_welcome)
MLS_STORED_FIELDS(EpochSecrets, v.joiner_secret, v.welcome_secret, v.sender_data_secret, v.encryption_secret,
                  v.exporter_secret, v.epoch_authenticator, v.external_secret, v.confirmation_key, v.membership_key,
                  v.resumption_psk, v.init_secret)
MLS_STORED_FIELDS(TreePrivateKeys, v.leaf_index, v.keys)
MLS_STORED_FIELDS(Member, v.leaf_index, v.credential, v.signature_key, v.encryption_key)
MLS_STORED_FIELDS(QueuedProposal, v.proposal, v.ref, v.sender, v.by_reference)
MLS_STORED_FIELDS(MessageKey, v.generation, v.key, v.nonce)

template <>
struct Codec<std::shared_ptr<const RatchetTree>> {
  static size_t size(const std::shared_ptr<const RatchetTree>& v) { return tls_size(v->to_nodes()); }
  static void write(Writer& w, const std::shared_ptr<const RatchetTree>& v) { tls_write(w, v->to_nodes()); }
  static void read(Reader& r, std::shared_ptr<const RatchetTree>& v) {
    RatchetTreeNodes nodes;
    tls_read(r, nodes);
    if (!r.ok()) return;
    auto tree = RatchetTree::from_nodes(nodes);
    if (!tree) {
      r.fail(CodecError::decoding_error("stored tree: " + tree.error().text));
      return;
    }
    v = std::make_shared<const RatchetTree>(std::move(*tree));
  }
};

MLS_STORED_FIELDS(detail::EpochState, v.context, v.tree, v.keys, v.own_leaf, v.interim_transcript_hash, v.secrets)
MLS_STORED_FIELDS(detail::PastEpoch, v.context, v.sender_data_secret, v.secret_tree, v.own_leaf, v.members)
MLS_STORED_FIELDS(detail::NextEpoch, v.group_id, v.from_epoch, v.proposals, v.sender, v.authenticated_data,
                  v.path_leaf, v.removes_self, v.next, v.own_content)

template <>
struct Codec<std::shared_ptr<const SecretTree>> {
  static size_t size(const std::shared_ptr<const SecretTree>& v) { return tls_size(*v); }
  static void write(Writer& w, const std::shared_ptr<const SecretTree>& v) { tls_write(w, *v); }
  static void read(Reader& r, std::shared_ptr<const SecretTree>& v) {
    auto t = std::make_shared<SecretTree>(detail::empty_secret_tree());
    tls_read(r, *t);
    v = std::move(t);
  }
};

template <>
struct Codec<std::optional<StagedCommit>> {
  static size_t size(const std::optional<StagedCommit>& v) { return 1 + (v ? tls_size(detail::next_of(*v)) : 0); }
  static void write(Writer& w, const std::optional<StagedCommit>& v) {
    w.write_uint<uint8_t>(v ? 1 : 0);
    if (v) tls_write(w, detail::next_of(*v));
  }
  static void read(Reader& r, std::optional<StagedCommit>& v) {
    uint8_t present = r.read_uint<uint8_t>();
    v.reset();
    if (!r.ok() || present == 0) return;
    auto next = std::make_shared<detail::NextEpoch>();
    tls_read(r, *next);
    if (r.ok()) v.emplace(detail::staged_commit_of(std::move(next)));
  }
};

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
  v.skipped_.clear();
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    MessageKey k;
    tls_read(r, k);
    if (r.ok()) v.skipped_.emplace(k.generation, std::move(k));
  }
}

namespace {
uint8_t ratchet_flags(const std::optional<SenderRatchet>& h, const std::optional<SenderRatchet>& a) {
  return static_cast<uint8_t>((h ? 1 : 0) | (a ? 2 : 0));
}
}  // namespace

size_t Codec<SecretTree>::size(const SecretTree& v) {
  size_t n = 4 + 4;
  for (const SecretBytes& s : v.nodes_) n += tls_size(s);
  for (const auto& lr : v.ratchets_) {
    n += 1;
    if (lr.handshake) n += tls_size(*lr.handshake);
    if (lr.application) n += tls_size(*lr.application);
  }
  return n;
}
void Codec<SecretTree>::write(Writer& w, const SecretTree& v) {
  w.write_uint<uint32_t>(static_cast<uint32_t>(v.nodes_.size()));
  for (const SecretBytes& s : v.nodes_) tls_write(w, s);
  w.write_uint<uint32_t>(static_cast<uint32_t>(v.ratchets_.size()));
  for (const auto& lr : v.ratchets_) {
    w.write_uint<uint8_t>(ratchet_flags(lr.handshake, lr.application));
    if (lr.handshake) tls_write(w, *lr.handshake);
    if (lr.application) tls_write(w, *lr.application);
  }
}
void Codec<SecretTree>::read(Reader& r, SecretTree& v) {
  uint32_t n_nodes = r.read_uint<uint32_t>();
  // Every node takes at least one byte, so a count beyond the input is a
  // lie; checked before anything is allocated.
  if (n_nodes > r.remaining()) {
    r.fail(CodecError::end_of_stream());
    return;
  }
  v.nodes_.assign(n_nodes, SecretBytes{});
  for (auto& s : v.nodes_) tls_read(r, s);
  uint32_t n_leaves = r.read_uint<uint32_t>();
  if (n_leaves > r.remaining() || (r.ok() && n_nodes != (n_leaves == 0 ? 0 : 2 * n_leaves - 1))) {
    r.fail(CodecError::decoding_error("stored secret tree has the wrong shape"));
    return;
  }
  v.ratchets_.clear();
  v.ratchets_.resize(n_leaves);
  for (auto& lr : v.ratchets_) {
    uint8_t flags = r.read_uint<uint8_t>();
    if (flags & 1) {
      lr.handshake.emplace(SecretBytes{});
      tls_read(r, *lr.handshake);
    }
    if (flags & 2) {
      lr.application.emplace(SecretBytes{});
      tls_read(r, *lr.application);
    }
  }
}

namespace detail {

// --- Errors ----------------------------------------------------------------------

quorin::Err<GroupError> protocol(std::string text) {
  return quorin::Err{GroupError{GroupError::Kind::protocol, std::move(text)}};
}
GroupError from_protocol(const ProtocolError& e) { return GroupError{GroupError::Kind::protocol, e.text}; }
GroupError tag_mismatch(const ProtocolError&) {
  return GroupError{GroupError::Kind::protocol, "confirmation tag does not match"};
}
GroupError from_db(const DbError& e) { return GroupError{GroupError::Kind::storage, e.text}; }
GroupError from_codec(std::string_view what, const CodecError& e) {
  return GroupError{GroupError::Kind::protocol, std::string(what) + ": " + e.text()};
}
GroupError from_crypto(std::string_view what, const CryptoError& e) {
  return GroupError{GroupError::Kind::protocol, std::string(what) + ": " + e.text()};
}

// --- State ---------------------------------------------------------------------

GroupState::GroupState(const GroupState& o)
    : config(o.config),
      epoch(o.epoch),
      secret_tree(o.secret_tree),
      past(o.past),
      proposals(o.proposals),
      resumption_psks(o.resumption_psks),
      active(o.active),
      sent(o.sent) {
  if (o.pending) pending.emplace(Access::commit(Access::next(*o.pending)));
}

const NextEpoch* GroupState::pending_next() const { return pending ? &next_of(*pending) : nullptr; }

GroupResult<Bytes> sent_digest(const PrivateMessage& message) {
  Bytes bytes = QTRY_MAP(encode(message), [](const CodecError& e) { return from_codec("sent message", e); });
  Bytes digest = QTRY_MAP(sha256(bytes), [](const CryptoError& e) { return from_crypto("sent message", e); });
  digest.resize(kSentDigestSize);
  return digest;
}

GroupResult<Unit> remember_sent(GroupState& state, const MLSMessage& message) {
  const auto* pm = std::get_if<PrivateMessage>(&message.body);
  if (!pm) return Unit{};
  Bytes digest = QTRY(sent_digest(*pm));
  const size_t keep = (kSentKept - 1) * kSentDigestSize;
  if (state.sent.size() > keep) state.sent.erase(state.sent.begin(), state.sent.end() - static_cast<std::ptrdiff_t>(keep));
  state.sent.insert(state.sent.end(), digest.begin(), digest.end());
  return Unit{};
}

GroupResult<bool> was_sent(const GroupState& state, const PrivateMessage& message) {
  const Bytes digest = QTRY(sent_digest(message));
  for (size_t at = 0; at + kSentDigestSize <= state.sent.size(); at += kSentDigestSize)
    if (std::equal(digest.begin(), digest.end(), state.sent.begin() + static_cast<std::ptrdiff_t>(at))) return true;
  return false;
}

std::vector<std::optional<Member>> leaf_members(const RatchetTree& tree) {
  std::vector<std::optional<Member>> out(tree.leaf_count());
  for (uint32_t i = 0; i < tree.leaf_count(); ++i)
    if (const LeafNode* l = tree.leaf(i)) out[i] = Member{i, l->credential, l->signature_key, l->encryption_key};
  return out;
}

std::vector<Member> occupied(const RatchetTree& tree) {
  std::vector<Member> out;
  for (uint32_t i = 0; i < tree.leaf_count(); ++i)
    if (const LeafNode* l = tree.leaf(i)) out.push_back(Member{i, l->credential, l->signature_key, l->encryption_key});
  return out;
}

GroupResult<std::unique_ptr<GroupState>> merged_state(const GroupState& state, const NextEpoch& next) {
  if (next.group_id != state.epoch.context.group_id || next.from_epoch != state.epoch.context.epoch)
    return protocol("the commit is not for this group's current epoch");
  auto out = std::make_unique<GroupState>(state);
  out->pending.reset();
  out->proposals.clear();

  // The epoch that ends keeps what its late application messages need.
  if (state.config.max_past_epochs > 0 && state.epoch.secrets) {
    auto past = std::make_shared<PastEpoch>();
    past->context = state.epoch.context;
    past->sender_data_secret = state.epoch.secrets->sender_data_secret;
    past->secret_tree = *state.secret_tree;
    past->own_leaf = state.epoch.own_leaf;
    past->members = leaf_members(*state.epoch.tree);
    out->past.insert(out->past.begin(), std::move(past));
    if (out->past.size() > state.config.max_past_epochs) out->past.resize(state.config.max_past_epochs);
  } else {
    out->past.clear();
  }
  if (state.config.resumption_psks_kept > 0 && state.epoch.secrets) {
    out->resumption_psks[state.epoch.context.epoch] = state.epoch.secrets->resumption_psk;
    while (out->resumption_psks.size() > state.config.resumption_psks_kept)
      out->resumption_psks.erase(out->resumption_psks.begin());
  }

  out->epoch = next.next;
  if (next.removes_self || !next.next.secrets) {
    out->active = false;
    out->secret_tree = std::make_shared<const SecretTree>(empty_secret_tree());
  } else {
    out->secret_tree =
        std::make_shared<const SecretTree>(next.next.secrets->encryption_secret, next.next.tree->leaf_count());
    out->epoch.secrets = std::make_shared<const EpochSecrets>(still_needed(*next.next.secrets, false));
  }
  return out;
}

// --- Storage -----------------------------------------------------------------------

namespace {

constexpr uint8_t kFormat = 1;
// The main part in format 2 ends with the bytes of this member's pending
// commit message as sent (empty without one); format 1 did not have them.
constexpr uint8_t kMainFormat = 2;
// The ratchets column: 1 held the secret tree alone, 2 adds the digests of
// sent messages after it.
constexpr uint8_t kRatchetsFormat = 2;

struct MainPart {
  const GroupState& s;
};
struct RatchetPart {
  const GroupState& s;
};

const Bytes& pending_message(const GroupState& s) {
  static const Bytes none;
  const NextEpoch* next = s.pending_next();
  return next ? next->own_message : none;
}

size_t main_size(const GroupState& s) {
  return 1 + tls_size(s.config) + tls_size(s.epoch) + tls_size(s.proposals) + tls_size(s.resumption_psks) +
         tls_size(s.pending) + 1 + tls_size(pending_message(s));
}
size_t ratchet_size(const GroupState& s) { return 1 + tls_size(s.secret_tree) + tls_size(s.sent); }
size_t past_size(const GroupState& s) { return 1 + tls_size(s.past); }

// A buffer of secrets, wiped when it goes.
struct WipedBytes {
  Bytes b;
  ~WipedBytes() {
    if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  }
};

// Encodes into a buffer reserved at the exact length, so no copy of the
// secrets is left behind by a reallocation.
template <typename WriteFn>
GroupResult<Unit> encode_exact(WipedBytes& out, size_t size, WriteFn&& fn) {
  out.b.reserve(size);
  Writer w(out.b);
  fn(w);
  if (!w.ok()) return Err{from_codec("group state", *w.error())};
  if (out.b.size() != size) return protocol("group state: encoded size does not match");
  return Unit{};
}

GroupResult<Unit> encode_main(WipedBytes& out, const GroupState& s) {
  return encode_exact(out, main_size(s), [&](Writer& w) {
    w.write_uint<uint8_t>(kMainFormat);
    tls_write(w, s.config);
    tls_write(w, s.epoch);
    tls_write(w, s.proposals);
    tls_write(w, s.resumption_psks);
    tls_write(w, s.pending);
    w.write_uint<uint8_t>(s.active ? 1 : 0);
    tls_write(w, pending_message(s));
  });
}

GroupResult<Unit> encode_ratchets(WipedBytes& out, const GroupState& s) {
  return encode_exact(out, ratchet_size(s), [&](Writer& w) {
    w.write_uint<uint8_t>(kRatchetsFormat);
    tls_write(w, s.secret_tree);
    tls_write(w, s.sent);
  });
}

GroupResult<Unit> encode_past(WipedBytes& out, const GroupState& s) {
  return encode_exact(out, past_size(s), [&](Writer& w) {
    w.write_uint<uint8_t>(kFormat);
    tls_write(w, s.past);
  });
}

GroupResult<Unit> update_column(Connection& conn, const char* sql, ByteView group_id, const WipedBytes& value) {
  auto st = QTRY_MAP(conn.cached(sql), from_db);
  QTRY_MAP(st.bind_blob(1, group_id), from_db);
  QTRY_MAP(st.bind_blob(2, value.b), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

}  // namespace

GroupResult<Unit> write_group(Connection& conn, const GroupState& state, Written part) {
  const Bytes& id = state.epoch.context.group_id;
  if (part == Written::ratchets) {
    WipedBytes ratchets;
    QTRY(encode_ratchets(ratchets, state));
    return update_column(conn, "UPDATE mls_groups SET ratchets = ?2 WHERE group_id = ?1", id, ratchets);
  }
  if (part == Written::past_epochs) {
    WipedBytes past;
    QTRY(encode_past(past, state));
    return update_column(conn, "UPDATE mls_groups SET past_epochs = ?2 WHERE group_id = ?1", id, past);
  }
  WipedBytes main, ratchets, past;
  QTRY(encode_main(main, state));
  QTRY(encode_ratchets(ratchets, state));
  QTRY(encode_past(past, state));
  auto st = QTRY_MAP(
      conn.cached("INSERT INTO mls_groups (group_id, state, ratchets, past_epochs) VALUES (?1, ?2, ?3, ?4)\n"
                  "ON CONFLICT (group_id) DO UPDATE SET state = excluded.state,\n"
                  "  ratchets = excluded.ratchets, past_epochs = excluded.past_epochs"),
      from_db);
  QTRY_MAP(st.bind_blob(1, id), from_db);
  QTRY_MAP(st.bind_blob(2, main.b), from_db);
  QTRY_MAP(st.bind_blob(3, ratchets.b), from_db);
  QTRY_MAP(st.bind_blob(4, past.b), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

GroupResult<std::optional<std::unique_ptr<GroupState>>> read_group(Connection& conn, ByteView group_id) {
  auto st =
      QTRY_MAP(conn.cached("SELECT state, ratchets, past_epochs FROM mls_groups WHERE group_id = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, group_id), from_db);
  if (!QTRY_MAP(st.step(), from_db)) return std::optional<std::unique_ptr<GroupState>>();
  SecretBytes main = st.column_secret(0);
  SecretBytes ratchets = st.column_secret(1);
  SecretBytes past = st.column_secret(2);

  auto s = std::make_unique<GroupState>();
  Reader r(main.view());
  const uint8_t format = r.read_uint<uint8_t>();
  if (r.ok() && format != kFormat && format != kMainFormat)
    return protocol("stored group state has an unknown format");
  tls_read(r, s->config);
  tls_read(r, s->epoch);
  tls_read(r, s->proposals);
  tls_read(r, s->resumption_psks);
  tls_read(r, s->pending);
  s->active = r.read_uint<uint8_t>() == 1;
  if (format == kMainFormat) {
    Bytes sent;
    tls_read(r, sent);
    if (r.ok() && s->pending) {
      // Read into a fresh NextEpoch, which nothing else shares yet.
      const_cast<NextEpoch&>(next_of(*s->pending)).own_message = std::move(sent);
    } else if (r.ok() && !sent.empty()) {
      r.fail(CodecError::decoding_error("stored commit message without a pending commit"));
    }
  }
  if (r.ok() && !r.at_end()) r.fail(CodecError::trailing_data());
  if (!r.ok()) return Err{from_codec("stored group state", *r.error())};
  if (!s->epoch.tree || !s->epoch.keys) return protocol("stored group state has no tree");

  Reader rr(ratchets.view());
  const uint8_t ratchets_format = rr.read_uint<uint8_t>();
  if (ratchets_format != kFormat && ratchets_format != kRatchetsFormat && rr.ok())
    return protocol("stored ratchets have an unknown format");
  tls_read(rr, s->secret_tree);
  if (ratchets_format == kRatchetsFormat) tls_read(rr, s->sent);
  if (rr.ok() && !rr.at_end()) rr.fail(CodecError::trailing_data());
  if (!rr.ok()) return Err{from_codec("stored ratchets", *rr.error())};

  Reader pr(past.view());
  if (pr.read_uint<uint8_t>() != kFormat && pr.ok()) return protocol("stored past epochs have an unknown format");
  tls_read(pr, s->past);
  if (pr.ok() && !pr.at_end()) pr.fail(CodecError::trailing_data());
  if (!pr.ok()) return Err{from_codec("stored past epochs", *pr.error())};
  return std::optional<std::unique_ptr<GroupState>>(std::move(s));
}

GroupResult<bool> group_stored(Connection& conn, ByteView group_id) {
  auto st = QTRY_MAP(conn.cached("SELECT 1 FROM mls_groups WHERE group_id = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, group_id), from_db);
  return QTRY_MAP(st.step(), from_db);
}

GroupResult<Unit> delete_group(Connection& conn, ByteView group_id) {
  auto st = QTRY_MAP(conn.cached("DELETE FROM mls_groups WHERE group_id = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, group_id), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

GroupResult<Unit> write_key_package(Connection& conn, ByteView ref, const KeyPackageBundle& bundle) {
  Bytes kp = QTRY_MAP(encode(bundle.key_package), [](const CodecError& e) { return from_codec("key package", e); });
  auto st = QTRY_MAP(
      conn.cached("INSERT INTO mls_key_packages (ref, key_package, init_private_key, encryption_private_key,\n"
                  "  last_resort) VALUES (?1, ?2, ?3, ?4, ?5)\n"
                  "ON CONFLICT (ref) DO UPDATE SET key_package = excluded.key_package,\n"
                  "  init_private_key = excluded.init_private_key,\n"
                  "  encryption_private_key = excluded.encryption_private_key, last_resort = excluded.last_resort"),
      from_db);
  QTRY_MAP(st.bind_blob(1, ref), from_db);
  QTRY_MAP(st.bind_blob(2, kp), from_db);
  QTRY_MAP(st.bind_blob(3, bundle.init_private_key.view()), from_db);
  QTRY_MAP(st.bind_blob(4, bundle.encryption_private_key.view()), from_db);
  QTRY_MAP(st.bind_int64(5, bundle.last_resort ? 1 : 0), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

GroupResult<std::optional<KeyPackageBundle>> read_key_package(Connection& conn, ByteView ref) {
  auto st = QTRY_MAP(conn.cached("SELECT key_package, init_private_key, encryption_private_key, last_resort\n"
                                 "FROM mls_key_packages WHERE ref = ?1"),
                     from_db);
  QTRY_MAP(st.bind_blob(1, ref), from_db);
  if (!QTRY_MAP(st.step(), from_db)) return std::optional<KeyPackageBundle>();
  KeyPackageBundle b;
  b.key_package =
      QTRY_MAP(decode<KeyPackage>(st.column_blob(0)), [](const CodecError& e) { return from_codec("stored key package", e); });
  b.init_private_key = st.column_secret(1);
  b.encryption_private_key = st.column_secret(2);
  b.last_resort = st.column_int64(3) != 0;
  return std::optional<KeyPackageBundle>(std::move(b));
}

GroupResult<Unit> delete_key_package(Connection& conn, ByteView ref) {
  auto st = QTRY_MAP(conn.cached("DELETE FROM mls_key_packages WHERE ref = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, ref), from_db);
  QTRY_MAP(st.run(), from_db);
  return Unit{};
}

GroupResult<std::optional<SecretBytes>> read_external_psk(Connection& conn, ByteView psk_id) {
  auto st = QTRY_MAP(conn.cached("SELECT psk FROM mls_external_psks WHERE psk_id = ?1"), from_db);
  QTRY_MAP(st.bind_blob(1, psk_id), from_db);
  if (!QTRY_MAP(st.step(), from_db)) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(st.column_secret(0));
}

}  // namespace detail

GroupResult<Unit> store_external_psk(Connection& conn, ByteView psk_id, const SecretBytes& psk) {
  auto st = QTRY_MAP(conn.cached("INSERT INTO mls_external_psks (psk_id, psk) VALUES (?1, ?2)\n"
                                 "ON CONFLICT (psk_id) DO UPDATE SET psk = excluded.psk"),
                     detail::from_db);
  QTRY_MAP(st.bind_blob(1, psk_id), detail::from_db);
  QTRY_MAP(st.bind_blob(2, psk.view()), detail::from_db);
  QTRY_MAP(st.run(), detail::from_db);
  return Unit{};
}

GroupResult<bool> has_key_package(Connection& conn, ByteView ref) {
  auto kp = QTRY(detail::read_key_package(conn, ref));
  return kp.has_value();
}

}  // namespace mls
