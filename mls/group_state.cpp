// The state behind a Group: its errors, copies, the records of sent
// messages, and the step that merges a computed next epoch into a state.
// How a state is stored is group_storage.cpp's.
#include "mls/group_state.h"

#include <algorithm>
#include <string>

#include "mls/crypto.h"

namespace mls {

using quorin::Err;
using quorin::Unit;

namespace detail {

// --- Errors ----------------------------------------------------------------------

quorin::Err<GroupError> protocol(std::string text) {
  // Returning an Err rather than a GroupError lets any GroupResult function write `return
  // protocol("...")` directly.
  return quorin::Err{GroupError{GroupError::Kind::protocol, std::move(text)}};
}
GroupError from_protocol(const ProtocolError& e) { return GroupError{GroupError::Kind::protocol, e.text}; }
// The underlying error's text is dropped; every tag failure reports this one fixed phrase.
GroupError tag_mismatch(const ProtocolError&) {
  return GroupError{GroupError::Kind::protocol, "confirmation tag does not match"};
}
// The only mapping to the storage kind; the database's own text is kept as it is.
GroupError from_db(const DbError& e) { return GroupError{GroupError::Kind::storage, e.text}; }
// The text is `what`, a colon and the codec's text, e.g. "sent message: " followed by the codec
// error.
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
      recent_sent(o.recent_sent) {
  // A StagedCommit is movable only, so the pending commit is rebuilt through Access from the
  // source's next epoch rather than copied.
  if (o.pending) pending.emplace(Access::commit(Access::next(*o.pending)));
}

// Null whenever no commit is pending.
const NextEpoch* GroupState::pending_next() const { return pending ? &next_of(*pending) : nullptr; }

// Encodes the PrivateMessage, hashes it with SHA-256 and resizes the digest to kSentDigestSize
// bytes.
GroupResult<Bytes> sent_digest(const PrivateMessage& message) {
  Bytes bytes = QTRY_MAP(encode(message), [](const CodecError& e) { return from_codec("sent message", e); });
  Bytes digest = QTRY_MAP(sha256(bytes), [](const CryptoError& e) { return from_crypto("sent message", e); });
  digest.resize(kSentDigestSize);
  return digest;
}

// Only PrivateMessages are recorded. The sender ratchet in `after` has already moved past the
// generation used, so the record takes next_generation() - 1: after sending generation 4, next is
// 5 and 4 is recorded. A ratchet still at 0 cannot have sent, so it is refused.
GroupResult<std::vector<SentMessage>> note_sent(GroupState& next, const MLSMessage& message, SecretTree& after) {
  const auto* pm = std::get_if<PrivateMessage>(&message.body);
  if (!pm) return std::vector<SentMessage>();
  SenderRatchet* ratchet = QTRY_MAP(after.ratchet(next.epoch.own_leaf, pm->content_type), from_protocol);
  if (ratchet->next_generation() == 0) return protocol("sent message: its ratchet has not moved");
  // The flag is true for handshake content (anything not application).
  next.recent_sent.push_back(SentMessage{pm->epoch, pm->content_type != ContentType::application,
                                         ratchet->next_generation() - 1, QTRY(sent_digest(*pm))});
  std::vector<SentMessage> filed;
  // Once kSentBatch records gather, the whole batch is handed back for filing and recent_sent is
  // left empty by the swap.
  if (next.recent_sent.size() >= kSentBatch) filed.swap(next.recent_sent);
  return filed;
}

// Blank leaves stay as nullopt, so a member's position equals its leaf index, unlike occupied().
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
  // A commit computed from another group or epoch is refused before anything is copied.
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
    // Entries are erased from the front until at most resumption_psks_kept remain.
    while (out->resumption_psks.size() > state.config.resumption_psks_kept)
      out->resumption_psks.erase(out->resumption_psks.begin());
  }

  out->epoch = next.next;
  // The records of what was sent in an epoch go with the epoch.
  const uint64_t oldest = out->past.empty() ? out->epoch.context.epoch : out->past.back()->context.epoch;
  std::erase_if(out->recent_sent, [oldest](const SentMessage& m) { return m.epoch < oldest; });
  // A removed member, or one without next secrets, becomes inactive with an empty secret tree;
  // otherwise a fresh tree is built and the epoch secrets are cut to what is still needed.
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

}  // namespace detail
}  // namespace mls
