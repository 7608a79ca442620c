// How the parts of a group's state are encoded for storage: the library's
// own types that never travel (configuration, secrets, private keys, the
// proposal store, a pending commit), in TLS presentation form like the wire
// structures. Used by the group storage only.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "mls/codec.h"
#include "mls/group_state.h"

namespace mls {

// The largest group this program stores, in leaves: what a stored width or
// leaf count may claim before anything is allocated for it.
inline constexpr uint32_t kMaxStoredLeaves = uint32_t{1} << 20;

// These checks work on the underlying byte of each policy field. An outgoing value counts as known
// only when it is 0 or 1, and an incoming value only when it is 0, 1 or 2. Any larger byte counts
// as unknown.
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
  // An absent pointer costs the single presence byte. A present one costs that byte plus the
  // encoded size of the value it points to.
  static size_t size(const std::shared_ptr<const T>& v) { return 1 + (v ? tls_size(*v) : 0); }
  static void write(Writer& w, const std::shared_ptr<const T>& v) {
    // The presence byte comes first, so a reader can tell an empty pointer apart from a value
    // whose own encoding starts with zero.
    w.write_uint<uint8_t>(v ? 1 : 0);
    if (v) tls_write(w, *v);
  }
  static void read(Reader& r, std::shared_ptr<const T>& v) {
    uint8_t present = r.read_uint<uint8_t>();
    // An empty pointer results from a failed read of the presence byte or from a zero byte. Any
    // other byte value, not only 1, goes on to read a value.
    if (!r.ok() || present == 0) {
      v.reset();
      return;
    }
    // The value is read into a fresh non-const object, because the field holds a pointer to const.
    // It is handed over afterwards.
    auto p = std::make_shared<T>();
    tls_read(r, *p);
    v = std::move(p);
  }
};

// Maps are stored as a flat sequence of key/value pairs behind one length prefix.
template <typename K, typename V>
struct Codec<std::map<K, V>> {
  // The prefix counts bytes, not entries. For example, a map of two entries whose keys and values
  // each encode to 1 byte has content 4, so its prefix is the varint 4.
  static size_t content(const std::map<K, V>& m) {
    size_t n = 0;
    for (const auto& [k, v] : m) n += tls_size(k) + tls_size(v);
    return n;
  }
  // The content size is computed twice here, once for the prefix width and once for the body. Each
  // pass walks the whole map.
  static size_t size(const std::map<K, V>& m) { return varint_size(content(m)) + content(m); }
  static void write(Writer& w, const std::map<K, V>& m) {
    // The map is walked in its key order, so equal maps always give the same bytes.
    w.write_varint(content(m));
    for (const auto& [k, v] : m) {
      tls_write(w, k);
      tls_write(w, v);
    }
  }
  // The map is cleared first, so a failed read never mixes stored entries with ones already held.
  static void read(Reader& r, std::map<K, V>& m) {
    m.clear();
    // enter and leave bound the loop to the bytes the prefix announced. Pairs are read until that
    // region is used up or the reader fails.
    size_t outer = r.enter();
    while (r.ok() && !r.at_end()) {
      K k{};
      V v{};
      tls_read(r, k);
      tls_read(r, v);
      // A pair is inserted only while the reader is still good. With a repeated key, emplace keeps
      // the first pair and drops the later one without an error.
      if (r.ok()) m.emplace(std::move(k), std::move(v));
    }
    r.leave(outer);
  }
};

// Each listed field is written in the order given, with no prefix of its own for the structure.
// Reordering, adding or removing a field changes the stored layout, so rows written before the
// change would no longer read.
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
MLS_STORED_FIELDS(detail::SentMessage, v.epoch, v.handshake, v.generation, v.digest)

template <>
struct Codec<std::shared_ptr<const RatchetTree>> {
  // The tree is stored as the node list from to_nodes. Both size and write build that list, so
  // each call pays for the conversion.
  static size_t size(const std::shared_ptr<const RatchetTree>& v) { return tls_size(v->to_nodes()); }
  static void write(Writer& w, const std::shared_ptr<const RatchetTree>& v) { tls_write(w, v->to_nodes()); }
  // On a failed node read, v keeps whatever it held before.
  static void read(Reader& r, std::shared_ptr<const RatchetTree>& v) {
    RatchetTreeNodes nodes;
    tls_read(r, nodes);
    if (!r.ok()) return;
    auto tree = RatchetTree::from_nodes(std::move(nodes));
    // from_nodes may reject a node list that decoded cleanly. Its error text is turned into a
    // decoding error on the reader, so a bad stored tree fails like malformed bytes.
    if (!tree) {
      r.fail(CodecError::decoding_error("stored tree: " + tree.error().text));
      return;
    }
    v = std::make_shared<const RatchetTree>(std::move(*tree));
  }
};

// The forms of formats 1 and 2, which held the whole tree in the row.
MLS_STORED_FIELDS(detail::EpochState, v.context, v.tree, v.keys, v.own_leaf, v.interim_transcript_hash, v.secrets)
MLS_STORED_FIELDS(detail::NextEpoch, v.group_id, v.from_epoch, v.proposals, v.sender, v.authenticated_data,
                  v.path_leaf, v.removes_self, v.next, v.own_content)

template <>
struct Codec<std::optional<StagedCommit>> {
  // A pending commit is stored as a presence byte, then the NextEpoch it wraps, taken out with
  // next_of.
  static size_t size(const std::optional<StagedCommit>& v) { return 1 + (v ? tls_size(detail::next_of(*v)) : 0); }
  static void write(Writer& w, const std::optional<StagedCommit>& v) {
    w.write_uint<uint8_t>(v ? 1 : 0);
    if (v) tls_write(w, detail::next_of(*v));
  }
  static void read(Reader& r, std::optional<StagedCommit>& v) {
    uint8_t present = r.read_uint<uint8_t>();
    // v is reset before anything is read. Both an absent commit and a failed read therefore leave
    // nullopt.
    v.reset();
    if (!r.ok() || present == 0) return;
    auto next = std::make_shared<detail::NextEpoch>();
    tls_read(r, *next);
    // staged_commit_of rebuilds the commit only after the whole NextEpoch has read cleanly.
    if (r.ok()) v.emplace(detail::staged_commit_of(std::move(next)));
  }
};

}  // namespace mls
