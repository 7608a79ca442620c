// The MLS group (RFC 9420 sections 8 to 12): one member's view of a group and
// every operation that changes it. Creating a group, making key packages,
// joining from a Welcome, sending application messages, proposals and
// commits, and processing what other members send.
//
// State and storage. A Group is the current state of one group plus the
// connection it is stored through. Every change is made on a copy of the
// state (the next state); the copy is written to the MLS storage on that
// connection and replaces the current state only once the write succeeded.
// A refused message, a failed check or a failed write therefore leaves the
// group as it was, in memory and in the database. Writes never open a
// transaction of their own when the caller has one open, so a rollback by
// the caller undoes them; the caller must then drop the Group and load it
// again, since memory may be ahead of the database.
//
// Threads: a Group is used by one thread at a time, like its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mls/bytes.h"
#include "mls/connection.h"
#include "mls/credential.h"
#include "mls/crypto.h"
#include "mls/extension.h"
#include "mls/framing.h"
#include "mls/group_context.h"
#include "mls/key_package.h"
#include "mls/leaf_node.h"
#include "mls/mls_message.h"
#include "mls/proposal.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/storage.h"
#include "mls/welcome.h"

namespace mls {

// ---------------------------------------------------------------------------
// Errors

// A failure of a group operation. `storage` is the database failing (its own
// text); `protocol` is everything else: a refused message, a check that did
// not pass, an operation not allowed in the group's state. The text is a
// short lower-case phrase.
struct GroupError {
  enum class Kind : uint8_t { protocol, storage };
  Kind kind = Kind::protocol;
  std::string text;

  bool is_storage() const { return kind == Kind::storage; }
  friend bool operator==(const GroupError&, const GroupError&) = default;
};

template <typename T>
using GroupResult = quorin::Result<T, GroupError>;

// ---------------------------------------------------------------------------
// Configuration

// How handshake messages (proposals and commits) travel. Application
// messages are always PrivateMessages.
struct WireFormatPolicy {
  enum class Outgoing : uint8_t { public_message, private_message };
  // Which framing of a member's handshake message is accepted. Messages from
  // non-members (external senders, new members) are PublicMessages by
  // definition and are not subject to this.
  enum class Incoming : uint8_t { public_only, private_only, any };
  Outgoing outgoing = Outgoing::private_message;
  Incoming incoming = Incoming::private_only;
  friend bool operator==(const WireFormatPolicy&, const WireFormatPolicy&) = default;
};

// The settings a group is created or joined with; stored with the group and
// governing its later use. The defaults are this device's own settings.
struct GroupConfig {
  WireFormatPolicy wire_format_policy;
  // Zero bytes appended to the content of every PrivateMessage sent.
  uint32_t padding_size = 0;
  // Past epochs whose message secrets are kept for late application
  // messages.
  uint32_t max_past_epochs = 5;
  // Resumption PSKs of past epochs kept (the current epoch's is always at
  // hand).
  uint32_t resumption_psks_kept = 0;
  // Out-of-order tolerance and maximum forward distance of every receiving
  // sender ratchet.
  RatchetLimits sender_ratchet;
  // Whether the GroupInfo of this member's Welcomes carries the ratchet_tree
  // extension.
  bool ratchet_tree_in_welcome = true;
  friend bool operator==(const GroupConfig&, const GroupConfig&) = default;
};

// The largest value of each setting. A group needs far less; the bounds keep
// a damaged stored configuration from making every send, message or load
// costly (the padding is allocated per send, the forward distance derived per
// message, the past epochs read per load).
inline constexpr uint32_t kMaxPaddingSize = uint32_t{1} << 16;
inline constexpr uint32_t kMaxPastEpochs = 16;
inline constexpr uint32_t kMaxResumptionPsksKept = 32;
inline constexpr uint32_t kMaxOutOfOrderTolerance = 1024;
inline constexpr uint32_t kMaxForwardDistance = uint32_t{1} << 16;
// Fails, naming the first setting above its bound, unless every one is
// within it. A group is created, joined and loaded only with such a
// configuration.
GroupResult<quorin::Unit> check_config(const GroupConfig& config);

// Protocol version 1.0; cipher suites 0x0001, 0x0002, 0x0003 in that order;
// no extension or proposal types; the basic credential type.
Capabilities default_capabilities();

// What a new leaf of this device says about itself: in a created group's
// first leaf, in key packages, and carried on by update paths.
struct LeafSettings {
  Capabilities capabilities = default_capabilities();
  ExtensionList extensions;
  // Lifetime of key-package leaves: from `now - before` to `now + after`
  // (seconds since the Unix epoch).
  uint64_t lifetime_before = 3600;
  uint64_t lifetime_after = 7'257'600;
};

// The current time in whole seconds since the Unix epoch.
uint64_t unix_now();

// ---------------------------------------------------------------------------
// Key packages

struct KeyPackageOptions {
  LeafSettings leaf;
  ExtensionList extensions;  // of the key package itself
  bool last_resort = false;  // adds the last_resort extension (type 0x000a)
};

// Makes a key package of suite 0x0001 with fresh init and encryption keys,
// signed with `signer`, and stores the bundle (key package and both private
// keys) under its KeyPackageRef, replacing a bundle stored there.
GroupResult<KeyPackage> create_key_package(Connection& conn, const SignatureKeyPair& signer,
                                           const Credential& credential, const KeyPackageOptions& options);

// RFC 9420 section 10.1 for a received key package: version 1.0, suite
// 0x0001 only if `require_suite` (otherwise any suite decodes and only its
// signature is checked with Ed25519), signature under the leaf's key with
// "KeyPackageTBS", a key-package leaf (signature, lifetime against `now` when
// given, capabilities), an init key different from the leaf's encryption
// key that HPKE can encrypt to, and extensions listed once each and in the
// leaf's capabilities. Errors about the leaf name it `leaf`, the leaf the
// package would take in its group, when that is known, else "key package".
GroupResult<quorin::Unit> validate_key_package(const KeyPackage& kp, std::optional<uint64_t> now,
                                                std::optional<uint32_t> leaf = std::nullopt);

// KeyPackageRef of a key package: RefHash("MLS 1.0 KeyPackage Reference", kp).
GroupResult<KeyPackageRef> key_package_ref(const KeyPackage& kp);

// Whether a key-package bundle is stored under the reference.
GroupResult<bool> has_key_package(Connection& conn, ByteView ref);

// Stores an external PSK under its id, for commits and Welcomes that name it.
GroupResult<quorin::Unit> store_external_psk(Connection& conn, ByteView psk_id, const SecretBytes& psk);

// ---------------------------------------------------------------------------
// Proposals and commits

// A proposal as the group holds it: inline in a commit or cached by
// reference after it arrived on its own.
struct QueuedProposal {
  Proposal proposal;
  ProposalRef ref;   // empty for a proposal that came inline in a commit
  Sender sender;     // who proposed it (for inline ones: the committer)
  bool by_reference = false;
};

// A member of the group: one occupied leaf.
struct Member {
  uint32_t leaf_index = 0;
  Credential credential;
  Bytes signature_key;
  Bytes encryption_key;
};

namespace detail {
struct GroupState;
struct NextEpoch;
struct SentMessage;
struct Access;
}  // namespace detail

// A commit that was checked and whose next epoch is computed, not yet merged:
// another member's commit from `Group::process_message`, or this member's
// own pending commit. Movable only.
class StagedCommit {
 public:
  StagedCommit(StagedCommit&&) noexcept;
  StagedCommit& operator=(StagedCommit&&) noexcept;
  ~StagedCommit();

  // Every proposal the commit covers, resolved (references looked up), in
  // the commit's order.
  const std::vector<QueuedProposal>& proposals() const;
  // The Add proposals' key packages, in proposal order.
  std::vector<const KeyPackage*> added_key_packages() const;
  // The leaf indices named by Remove proposals, in proposal order.
  std::vector<uint32_t> removed_leaves() const;
  // Update proposals: the proposer's leaf and its new leaf node, in order.
  std::vector<std::pair<uint32_t, const LeafNode*>> updates() const;
  // The committer's new leaf from the update path, when there is one.
  const LeafNode* path_leaf_node() const;
  // The commit's sender as framed.
  const Sender& sender() const;
  // The authenticated data of the commit's framing.
  const Bytes& authenticated_data() const;
  // Whether merging this commit removes this member from the group.
  bool removes_self() const;
  // The epoch the commit starts.
  uint64_t new_epoch() const;
  // MLS-Exporter of the epoch the commit starts; fails when the next
  // epoch's secrets are not known (this member is removed by it).
  GroupResult<SecretBytes> export_secret(std::string_view label, ByteView context, uint32_t length) const;

 private:
  friend class Group;
  friend struct detail::Access;
  explicit StagedCommit(std::shared_ptr<const detail::NextEpoch> next);
  std::shared_ptr<const detail::NextEpoch> next_;
};

// What creating a commit gives: the commit message (framed as the wire-format
// policy says), the Welcome for added members, and the GroupInfo of the new
// epoch (with the ratchet tree when configured).
struct CommitOutput {
  MLSMessage commit;
  std::optional<MLSMessage> welcome;
  GroupInfo group_info;
};

// An application's own rule over a whole proposal list, beyond RFC 9420's:
// whether a commit carrying exactly these proposals is acceptable.
using ProposalListRule = std::function<bool(const std::vector<QueuedProposal>&)>;

// What a commit of this member covers. The proposals the group holds by
// reference come first when `include_pending_proposals` (RFC 9420 section
// 12.4): as many of them as keep the list valid together with the ones
// given here (RFC 9420 section 12.2, and `accept`); the rest are left out and
// go with the epoch. Then Adds, Removes and PSKs in the order given.
struct CommitOptions {
  std::vector<KeyPackage> adds;
  std::vector<uint32_t> removes;  // leaf indices
  std::vector<PreSharedKeyID> psks;
  std::optional<ExtensionList> group_context_extensions;
  bool include_pending_proposals = true;
  // An update path even where the proposals do not require one.
  bool force_path = false;
  // Carried in the commit's framing (authenticated_data).
  Bytes authenticated_data;
  // Consulted for held proposals only: the ones given here must pass it.
  ProposalListRule accept;
};

// ---------------------------------------------------------------------------
// Processing

// How a processed message is classified; exactly one applies.
enum class MessageKind : uint8_t {
  application,             // decrypted application data
  proposal,                // a standalone proposal from a member
  external_join_proposal,  // never given: proposals from outside the group are refused
  staged_commit,           // another sender's commit, checked and staged
  own_pending_commit,      // this member's commit, equal to the pending one
  own_message,             // a PrivateMessage this member sent; not decrypted
};

// The result of `Group::process_message`.
struct ProcessedMessage {
  MessageKind kind = MessageKind::application;
  uint64_t epoch = 0;  // the epoch the message was sent in
  Sender sender;
  // The sender's leaf when the sender is a member.
  std::optional<uint32_t> sender_leaf;
  // The credential the message is attributed to: the sender's leaf's (in the
  // message's epoch), or the joiner's for an external join proposal; for an
  // own message, this member's own.
  Credential credential;
  Bytes signature_key;
  Bytes authenticated_data;
  Bytes application_data;                  // application only
  std::optional<QueuedProposal> proposal;  // proposal kinds only
  std::optional<StagedCommit> staged_commit;  // staged_commit only
};

// ---------------------------------------------------------------------------
// Joining

// A Welcome that was opened and checked, before the group exists: the
// GroupInfo's signature and confirmation tag, the tree (validated against
// the group context), this member's leaf and the path secret.
class StagedWelcome {
 public:
  StagedWelcome(StagedWelcome&&) noexcept;
  StagedWelcome& operator=(StagedWelcome&&) noexcept;
  ~StagedWelcome();

  const Bytes& group_id() const;
  uint64_t epoch() const;
  const RatchetTree& tree() const;
  const GroupContext& context() const;
  uint32_t own_leaf_index() const;
  // The occupied leaves of the joined group, in leaf order.
  std::vector<Member> members() const;

 private:
  friend class Group;
  friend struct detail::Access;
  explicit StagedWelcome(std::unique_ptr<detail::GroupState> state);
  std::unique_ptr<detail::GroupState> state_;
};

// Opens a Welcome with a key package stored on `conn`: finds this member's
// entry by KeyPackageRef, decrypts the group secrets and the GroupInfo,
// checks the GroupInfo signature, takes the tree from the ratchet_tree
// extension or from `external_tree`, validates it, derives the key schedule
// and checks the confirmation tag. Without `replace`, a Welcome for a group
// id already stored is refused. Once everything passed, the key package is
// deleted from the store unless it has the last_resort extension; a refused
// Welcome consumes nothing.
GroupResult<StagedWelcome> stage_welcome(std::shared_ptr<Connection> conn, const Welcome& welcome,
                                         const GroupConfig& config,
                                         const std::optional<RatchetTreeNodes>& external_tree, bool replace);

// ---------------------------------------------------------------------------
// The group

class Group {
 public:
  enum class State : uint8_t { operational, pending_commit, inactive };

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  // Creates a group of one member at epoch 0 and stores it. Fails when a
  // group with this id is stored, or the id is empty.
  static GroupResult<Group> create(std::shared_ptr<Connection> conn, ByteView group_id, const GroupConfig& config,
                                   const SignatureKeyPair& signer, const Credential& credential,
                                   const LeafSettings& leaf);
  // Turns a staged Welcome into a group and stores it (replacing a stored
  // group of the same id only if the Welcome was staged with `replace`).
  static GroupResult<Group> join(std::shared_ptr<Connection> conn, StagedWelcome staged);
  // The stored group with this id, or nullopt.
  static GroupResult<std::optional<Group>> load(std::shared_ptr<Connection> conn, ByteView group_id);
  // Whether a group with this id is stored.
  static GroupResult<bool> exists(Connection& conn, ByteView group_id);
  // Deletes the stored state of a group (nothing when there is none).
  static GroupResult<quorin::Unit> delete_stored(Connection& conn, ByteView group_id);

  // --- Reading

  const Bytes& group_id() const;
  uint64_t epoch() const;
  State state() const;
  bool is_active() const { return state() != State::inactive; }
  bool has_pending_commit() const { return state() == State::pending_commit; }
  const GroupConfig& config() const;
  const GroupContext& context() const;
  const RatchetTree& tree() const;
  uint32_t own_leaf_index() const;
  // The leaf at an index, or null for a blank leaf or one beyond the tree.
  const LeafNode* leaf(uint32_t leaf_index) const;
  // The occupied leaves in leaf order.
  std::vector<Member> members() const;
  // Proposals received on their own and not yet covered by a commit.
  const std::vector<QueuedProposal>& pending_proposals() const;
  bool has_pending_proposals() const { return !pending_proposals().empty(); }
  // This member's pending commit, or null.
  const StagedCommit* pending_commit() const;
  // The epoch authenticator of the current epoch.
  const SecretBytes& epoch_authenticator() const;

  // MLS-Exporter of the current epoch. Fails for an inactive group.
  GroupResult<SecretBytes> export_secret(std::string_view label, ByteView context, uint32_t length) const;
  // MLS-Exporter of the epoch the pending commit would start.
  GroupResult<SecretBytes> export_pending_secret(std::string_view label, ByteView context, uint32_t length) const;

  // A GroupInfo of the current epoch, signed by this member, with the
  // ratchet tree when asked.
  GroupResult<GroupInfo> group_info(const SignatureKeyPair& signer, bool with_ratchet_tree) const;

  // --- Sending

  // One application message as a PrivateMessage of the current epoch.
  // Refused for an inactive group and while proposals wait for a commit.
  // The advanced sender ratchet is stored.
  GroupResult<MLSMessage> encrypt(const SignatureKeyPair& signer, ByteView plaintext, ByteView authenticated_data = {});

  // A standalone proposal of this member, framed as the policy says; kept in
  // the group's proposal store so this member's next commit covers it.
  GroupResult<MLSMessage> propose(const SignatureKeyPair& signer, Proposal proposal, ByteView authenticated_data = {});

  // Makes a commit and stages it as the pending commit, replacing one that
  // was pending. Refused for an inactive group, and when a Remove names this
  // member's own leaf (a member cannot remove itself by commit). The group
  // stays in its epoch until `merge_pending_commit`.
  GroupResult<CommitOutput> commit(const SignatureKeyPair& signer, const CommitOptions& options);
  // One Add per key package and always an update path. Refused while a
  // commit is pending. `accept` as in CommitOptions.
  GroupResult<CommitOutput> add_members(const SignatureKeyPair& signer, const std::vector<KeyPackage>& key_packages,
                                        const ProposalListRule& accept = {});
  // One Remove per leaf, with the update path RFC 9420 requires. Refused
  // while a commit is pending. `accept` as in CommitOptions.
  GroupResult<CommitOutput> remove_members(const SignatureKeyPair& signer, const std::vector<uint32_t>& leaves,
                                           const ProposalListRule& accept = {});

  // Applies the pending commit: the group moves to the next epoch.
  GroupResult<quorin::Unit> merge_pending_commit();
  // Drops the pending commit, if any, and stores the group.
  GroupResult<quorin::Unit> clear_pending_commit();

  // --- Receiving

  // Verifies (and for a PrivateMessage decrypts) a PublicMessage or
  // PrivateMessage of this group and classifies it. Nothing is merged or
  // stored in the proposal store here; a receiving ratchet that opened a
  // message moves on and is stored. A message that fails any check changes
  // nothing.
  GroupResult<ProcessedMessage> process_message(const MLSMessage& message);
  // Keeps a processed standalone proposal for a later commit (stored).
  GroupResult<quorin::Unit> store_pending_proposal(const QueuedProposal& proposal);
  // Merges a commit staged by `process_message` in this group's current
  // epoch. When it removes this member the group becomes inactive.
  GroupResult<quorin::Unit> merge_staged_commit(StagedCommit staged);

 private:
  Group(std::shared_ptr<Connection> conn, std::unique_ptr<detail::GroupState> state);
  // Stores `next` (and records of sent messages due for their table) and
  // makes it current.
  GroupResult<quorin::Unit> replace_state(std::unique_ptr<detail::GroupState> next,
                                          const std::vector<detail::SentMessage>& filed);

  std::shared_ptr<Connection> conn_;
  std::unique_ptr<detail::GroupState> state_;
};

}  // namespace mls
