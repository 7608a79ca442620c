// The state behind a Group, inside the library: one epoch's view of the
// group, the whole group state with its ratchets and caches, a computed but
// unmerged next epoch, and their storage form.
//
// The parts that do not change within an epoch (tree, private keys, epoch
// secrets) are shared between a state and its successor through
// shared_ptr<const ...>, so producing the next state for a message or a
// proposal copies only what that change touches. Ratchets are copied before
// they are changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "mls/group.h"
#include "mls/key_schedule.h"
#include "mls/treekem.h"

namespace mls::detail {

// One epoch as a member sees it.
struct EpochState {
  GroupContext context;
  std::shared_ptr<const RatchetTree> tree;
  std::shared_ptr<const TreePrivateKeys> keys;
  uint32_t own_leaf = 0;
  Bytes interim_transcript_hash;
  // Null when this member is not in the epoch (it was removed by the commit
  // that started it).
  std::shared_ptr<const EpochSecrets> secrets;
};

// What is kept of a past epoch: enough to open its application messages.
struct PastEpoch {
  GroupContext context;
  SecretBytes sender_data_secret;
  SecretTree secret_tree{SecretBytes{}, 1};
  uint32_t own_leaf = 0;
  // Per leaf index: the member's credential and signature key, or nothing.
  std::vector<std::optional<Member>> members;
};

// A commit whose next epoch is computed, not yet merged.
struct NextEpoch {
  Bytes group_id;
  uint64_t from_epoch = 0;
  std::vector<QueuedProposal> proposals;
  Sender sender;
  Bytes authenticated_data;
  std::optional<LeafNode> path_leaf;
  bool removes_self = false;
  EpochState next;
  // For this member's own commit: the signed content and the encoded
  // message as it was sent, to recognise the commit when it comes back (a
  // member cannot open its own PrivateMessage, so its bytes are compared).
  std::optional<AuthenticatedContent> own_content;
  Bytes own_message;
};

// A PrivateMessage this member sent, as it is recorded: the epoch, ratchet
// and generation of its key, and a digest of the message as it travels. A
// message in this member's name is its own only when its record says so;
// the records of an epoch go when the epoch is no longer kept.
struct SentMessage {
  uint64_t epoch = 0;
  bool handshake = false;
  uint32_t generation = 0;
  Bytes digest;
  friend bool operator==(const SentMessage&, const SentMessage&) = default;
};

struct GroupState {
  GroupConfig config;
  EpochState epoch;
  std::shared_ptr<const SecretTree> secret_tree;
  std::vector<std::shared_ptr<const PastEpoch>> past;  // newest first
  std::vector<QueuedProposal> proposals;
  std::map<uint64_t, SecretBytes> resumption_psks;  // of past epochs
  std::optional<StagedCommit> pending;  // this member's own commit
  bool active = true;
  // The records of the latest messages this member sent that are not yet in
  // their table: they go with the ratchets, which every send writes anyway,
  // and into the table kSentBatch at a time, so that a send writes one row.
  std::vector<SentMessage> recent_sent;

  GroupState() = default;
  // Copies share the epoch's constant parts.
  GroupState(const GroupState& o);
  GroupState& operator=(const GroupState&) = delete;

  const NextEpoch* pending_next() const;
};

// Reaches into the public wrappers.
struct Access {
  static StagedCommit commit(std::shared_ptr<const NextEpoch> next) { return StagedCommit(std::move(next)); }
  static const std::shared_ptr<const NextEpoch>& next(const StagedCommit& c) { return c.next_; }
  static StagedWelcome welcome(std::unique_ptr<GroupState> state) { return StagedWelcome(std::move(state)); }
  static std::unique_ptr<GroupState>& state(StagedWelcome& w) { return w.state_; }
};
inline StagedCommit staged_commit_of(std::shared_ptr<const NextEpoch> next) { return Access::commit(std::move(next)); }
inline const NextEpoch& next_of(const StagedCommit& c) { return *Access::next(c); }

// A secret tree that holds nothing (for an inactive group, or to read into).
inline SecretTree empty_secret_tree() { return SecretTree(SecretBytes{}, 1); }

inline constexpr size_t kSentDigestSize = 16;
inline constexpr size_t kSentBatch = 16;
// A digest of a PrivateMessage as it travels.
GroupResult<Bytes> sent_digest(const PrivateMessage& message);
// Adds the record of a message this member just sent to `next`, the state
// the send makes, whose ratchets are `after` (nothing for a PublicMessage,
// whose signature tells whose it is). Once `next` holds kSentBatch records
// they are handed back, to be written into their table with `next`.
GroupResult<std::vector<SentMessage>> note_sent(GroupState& next, const MLSMessage& message, SecretTree& after);
// What the records say of a PrivateMessage in this member's name whose
// sender data names `generation`: sent by this member, never sent, or sent
// at that generation without being recorded (by the previous layout, which
// kept no records), so that whose it is cannot be told.
enum class SentRecord : uint8_t { none, sent, unrecorded };
GroupResult<SentRecord> sent_record(Connection& conn, const GroupState& state, const PrivateMessage& message,
                                    uint32_t generation);

// Errors of this layer.
quorin::Err<GroupError> protocol(std::string text);
GroupError from_protocol(const ProtocolError& e);
// A confirmation tag that does not verify.
GroupError tag_mismatch(const ProtocolError& e);
GroupError from_db(const DbError& e);
GroupError from_codec(std::string_view what, const CodecError& e);
GroupError from_crypto(std::string_view what, const CryptoError& e);

// The members of a tree, leaf by leaf (blank leaves as nullopt).
std::vector<std::optional<Member>> leaf_members(const RatchetTree& tree);
std::vector<Member> occupied(const RatchetTree& tree);

// --- Storage (tables created by the library's migrations).

// Which parts of a stored group a change touched: anything, or only the
// current epoch's ratchets (a message sent or opened), or only the past
// epochs' (a late message opened).
enum class Written : uint8_t { all, ratchets, past_epochs };
// Writes `next` over `before`, the state the database holds for the group:
// only what differs between them. Without `before` the group is written
// whole, replacing whatever was stored under its id.
// `filed` are records of sent messages that go into their table with it.
GroupResult<quorin::Unit> write_group(Connection& conn, const GroupState* before, const GroupState& next,
                                      Written part = Written::all, const std::vector<SentMessage>& filed = {});
GroupResult<std::optional<std::unique_ptr<GroupState>>> read_group(Connection& conn, ByteView group_id);
GroupResult<bool> group_stored(Connection& conn, ByteView group_id);
GroupResult<quorin::Unit> delete_group(Connection& conn, ByteView group_id);

struct KeyPackageBundle {
  KeyPackage key_package;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
  bool last_resort = false;
};
GroupResult<quorin::Unit> write_key_package(Connection& conn, ByteView ref, const KeyPackageBundle& bundle);
GroupResult<std::optional<KeyPackageBundle>> read_key_package(Connection& conn, ByteView ref);
GroupResult<quorin::Unit> delete_key_package(Connection& conn, ByteView ref);
GroupResult<std::optional<SecretBytes>> read_external_psk(Connection& conn, ByteView psk_id);

// --- Commits (commit.cpp)

// Everything a commit changes, computed from the current state without
// touching it. For a received commit `path` is checked and decrypted; for
// this member's own, `own_signer` is set and the path is made.
struct CommitInput {
  const GroupState* state = nullptr;
  Connection* conn = nullptr;
  std::vector<QueuedProposal> proposals;
  Sender sender;
  Bytes authenticated_data;
  WireFormat wire_format = WireFormat::mls_private_message;
  // Received commits: the commit's content, auth and path.
  const AuthenticatedContent* received = nullptr;
  // Own commits.
  const SignatureKeyPair* own_signer = nullptr;
  bool force_path = false;
};

struct OwnCommit {
  std::unique_ptr<NextEpoch> next;
  AuthenticatedContent content;
  std::optional<Welcome> welcome;
  GroupInfo group_info;
};

// Checks the proposal list of a commit (RFC 9420 section 12.2) from the
// committer's leaf. Proposals that came inline are checked one by one as
// well, unless `each_checked` says the caller did that already.
GroupResult<quorin::Unit> validate_commit_proposals(const GroupState& state, const std::vector<QueuedProposal>& props,
                                                    uint32_t committer, bool each_checked = false);
// The held proposals this member's commit carries beside `given` (whose
// list must be valid on its own), in the order they arrived: each one that
// keeps the list valid (and `accept`ed), Removes tried first, then Updates,
// then the rest. Never this member's own removal, nor a PSK it cannot
// resolve. A held proposal therefore never stops this member from
// committing.
std::vector<QueuedProposal> choose_held_proposals(const GroupState& state, Connection& conn,
                                                  const std::vector<QueuedProposal>& given,
                                                  const ProposalListRule& accept);
// Whether the proposals make an update path necessary.
bool path_required(const std::vector<QueuedProposal>& props);
GroupResult<std::unique_ptr<NextEpoch>> stage_received_commit(const CommitInput& in);
GroupResult<OwnCommit> build_own_commit(const CommitInput& in);
// Checks one proposal on its own as a member receives it. Inside a commit,
// `commit_extensions` are the group's extensions as the commit leaves them;
// what depends on the tree the commit makes (the members' support of new
// extensions, keys held elsewhere) is checked once its proposals are applied.
// Errors about an Add name the leaf it would take: `add_leaf` inside a
// commit, the leftmost blank one on its own.
GroupResult<quorin::Unit> validate_proposal(const GroupState& state, const Proposal& p, const Sender& sender,
                                            const ExtensionList* commit_extensions = nullptr,
                                            std::optional<uint32_t> add_leaf = std::nullopt);

// The state after merging `next` into `state`.
GroupResult<std::unique_ptr<GroupState>> merged_state(const GroupState& state, const NextEpoch& next);

// A GroupInfo of an epoch, signed.
GroupResult<GroupInfo> make_group_info(const EpochState& epoch, const GroupConfig& config,
                                       const SignatureKeyPair& signer, bool with_tree);

}  // namespace mls::detail
