// The Group: reading the state, creating and loading groups, sending
// application messages, proposals and commits, and merging. Every change
// builds the next state, stores it, and only then makes it current.
#include "mls/group.h"

#include <openssl/crypto.h>

#include <ctime>

#include "mls/group_state.h"
#include "mls/hpke.h"
#include "mls/message_protection.h"
#include "mls/transcript_hash.h"

namespace mls {

using detail::GroupState;
using detail::NextEpoch;
using detail::protocol;
using quorin::Err;
using quorin::Unit;

namespace {

// Maps a ProtocolError to the group error type; it is passed to QTRY_MAP after every call that can
// fail with one.
auto proto = [](const ProtocolError& e) { return detail::from_protocol(e); };

// Fails when this member holds no secrets for the epoch. Lengths above 0xffff are refused, because
// the exporter takes a 16-bit length; 65536 would otherwise be truncated to 0.
GroupResult<SecretBytes> export_from(const detail::EpochState& epoch, std::string_view label, ByteView context,
                                     uint32_t length) {
  if (!epoch.secrets) return protocol("this member is not in the group in that epoch");
  if (length > 0xffff) return protocol("exported secret is too long");
  return QTRY_MAP(mls_exporter(epoch.secrets->exporter_secret, label, context, static_cast<uint16_t>(length)), proto);
}

// Only a public-message outgoing policy yields public framing; every other policy value sends
// PrivateMessages.
WireFormat outgoing_format(const GroupConfig& c) {
  return c.wire_format_policy.outgoing == WireFormatPolicy::Outgoing::public_message ? WireFormat::mls_public_message
                                                                                     : WireFormat::mls_private_message;
}

}  // namespace

// Lists kMls10 as the only protocol version and basic as the only credential type.
Capabilities default_capabilities() {
  return Capabilities{{kMls10}, {0x0001, 0x0002, 0x0003}, {}, {}, {credential_type::basic}};
}

// Checks each setting against its fixed bound. A value equal to its bound passes, and only the
// first setting above its bound is reported, by name, value and bound.
GroupResult<Unit> check_config(const GroupConfig& config) {
  const struct {
    const char* name;
    uint32_t value;
    uint32_t bound;
  } settings[] = {
      {"padding size", config.padding_size, kMaxPaddingSize},
      {"past epochs kept", config.max_past_epochs, kMaxPastEpochs},
      {"resumption PSKs kept", config.resumption_psks_kept, kMaxResumptionPsksKept},
      {"out-of-order tolerance", config.sender_ratchet.out_of_order_tolerance, kMaxOutOfOrderTolerance},
      {"maximum forward distance", config.sender_ratchet.max_forward_distance, kMaxForwardDistance},
  };
  for (const auto& s : settings)
    if (s.value > s.bound)
      return protocol(std::string(s.name) + " " + std::to_string(s.value) + " is above " + std::to_string(s.bound));
  return Unit{};
}

// Current time in whole seconds from the C clock; used as the reference point for new leaf
// lifetimes.
uint64_t unix_now() { return static_cast<uint64_t>(std::time(nullptr)); }

// ---------------------------------------------------------------------------
// StagedCommit

StagedCommit::StagedCommit(std::shared_ptr<const detail::NextEpoch> next) : next_(std::move(next)) {}
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;
StagedCommit::~StagedCommit() = default;

// This accessor and those below read the shared NextEpoch; returned references and pointers stay
// valid only while that epoch is alive.
const std::vector<QueuedProposal>& StagedCommit::proposals() const { return next_->proposals; }

std::vector<const KeyPackage*> StagedCommit::added_key_packages() const {
  std::vector<const KeyPackage*> out;
  for (const auto& q : next_->proposals)
    if (const auto* a = std::get_if<Add>(&q.proposal.content)) out.push_back(&a->key_package);
  return out;
}

std::vector<uint32_t> StagedCommit::removed_leaves() const {
  std::vector<uint32_t> out;
  for (const auto& q : next_->proposals)
    if (const auto* r = std::get_if<Remove>(&q.proposal.content)) out.push_back(r->removed);
  return out;
}

std::vector<std::pair<uint32_t, const LeafNode*>> StagedCommit::updates() const {
  std::vector<std::pair<uint32_t, const LeafNode*>> out;
  for (const auto& q : next_->proposals)
    if (const auto* u = std::get_if<Update>(&q.proposal.content))
      if (const MemberSender* m = q.sender.as_member()) out.emplace_back(m->leaf_index, &u->leaf_node);
  return out;
}

// Null when the commit carried no update path.
const LeafNode* StagedCommit::path_leaf_node() const { return next_->path_leaf ? &*next_->path_leaf : nullptr; }
const Sender& StagedCommit::sender() const { return next_->sender; }
const Bytes& StagedCommit::authenticated_data() const { return next_->authenticated_data; }
bool StagedCommit::removes_self() const { return next_->removes_self; }
uint64_t StagedCommit::new_epoch() const { return next_->next.context.epoch; }

GroupResult<SecretBytes> StagedCommit::export_secret(std::string_view label, ByteView context, uint32_t length) const {
  return export_from(next_->next, label, context, length);
}

// ---------------------------------------------------------------------------
// Group: construction and storage

Group::Group(std::shared_ptr<Connection> conn, std::unique_ptr<detail::GroupState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

// The new state is written to storage, relative to the current one, before it replaces state_. If
// the write fails, the in-memory group is left unchanged.
GroupResult<Unit> Group::replace_state(std::unique_ptr<detail::GroupState> next,
                                       const std::vector<detail::SentMessage>& filed) {
  QTRY(detail::write_group(*conn_, state_.get(), *next, detail::Written::all, filed));
  state_ = std::move(next);
  return Unit{};
}

GroupResult<Group> Group::create(std::shared_ptr<Connection> conn, ByteView group_id, const GroupConfig& config,
                                 const SignatureKeyPair& signer, const Credential& credential,
                                 const LeafSettings& settings) {
  // Creation is refused for an empty id, an out-of-range config, or an id that is already stored.
  if (group_id.empty()) return protocol("group id must not be empty");
  QTRY(check_config(config));
  if (QTRY(detail::group_stored(*conn, group_id))) return protocol("a group with this id already exists");

  HpkeKeyPair enc = QTRY_MAP(hpke_generate_key_pair(), [](const CryptoError& e) { return detail::from_crypto("leaf key", e); });
  const uint64_t now = unix_now();
  LeafNode leaf;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  leaf.capabilities = settings.capabilities;
  // The lifetime start is clamped at zero. For example, with now 100 and lifetime_before 3600 the
  // leaf is valid from 0 to now plus lifetime_after.
  leaf.source = Lifetime{now > settings.lifetime_before ? now - settings.lifetime_before : 0, now + settings.lifetime_after};
  leaf.extensions = settings.extensions;
  Bytes tbs = QTRY_MAP(encode(LeafNodeTBS{leaf, {}, 0}), [](const CodecError& e) { return detail::from_codec("leaf node", e); });
  // The leaf is signed over its encoded TBS, so every leaf field must be set before this point.
  leaf.signature = QTRY_MAP(sign_with_label(signer, "LeafNodeTBS", tbs),
                            [](const CryptoError& e) { return detail::from_crypto("leaf node signature", e); });

  auto s = std::make_unique<GroupState>();
  s->config = config;
  auto tree = std::make_shared<RatchetTree>(std::move(leaf));
  // The context starts at epoch 0 and uses the fixed suite, with its three remaining fields left
  // empty until the tree hash is filled in below.
  GroupContext ctx{kMls10, kSuiteX25519Aes128GcmEd25519, Bytes(group_id.begin(), group_id.end()), 0, {}, {}, {}};
  ctx.tree_hash = QTRY_MAP(tree->tree_hash(), proto);

  // The first epoch starts from a random init secret, with no commit secret
  // and no PSK (RFC 9420 section 11).
  SecretBytes init = QTRY_MAP(random_secret(kHashSize), [](const CryptoError& e) { return detail::from_crypto("init secret", e); });
  // The same all-zero buffer of hash length serves as both the commit secret and the PSK secret.
  const Bytes zero(kHashSize, 0);
  auto secrets = std::make_shared<EpochSecrets>(QTRY_MAP(derive_epoch_secrets(init, zero, zero, ctx), proto));
  // The confirmation tag of the initial epoch is used only to seed the interim transcript hash
  // below.
  Bytes tag = QTRY_MAP(confirmation_tag(secrets->confirmation_key, ctx.confirmed_transcript_hash), proto);

  auto keys = std::make_shared<TreePrivateKeys>();
  keys->leaf_index = 0;
  // This creator sits at leaf 0 and holds the only private key, the one for its own leaf.
  keys->keys.emplace(0, std::move(enc.private_key));

  s->epoch.context = std::move(ctx);
  s->epoch.tree = std::move(tree);
  s->epoch.keys = std::move(keys);
  s->epoch.own_leaf = 0;
  s->epoch.interim_transcript_hash = QTRY_MAP(interim_transcript_hash(s->epoch.context.confirmed_transcript_hash, tag), proto);
  // The secret tree is built for a tree of one leaf, from the fresh encryption secret.
  s->secret_tree = std::make_shared<const SecretTree>(secrets->encryption_secret, 1);
  // Only what still_needed keeps from the derived secrets is stored in the epoch.
  s->epoch.secrets = std::make_shared<const EpochSecrets>(still_needed(*secrets, false));

  // A null previous state means the group is written as new.
  QTRY(detail::write_group(*conn, nullptr, *s));
  return Group(std::move(conn), std::move(s));
}

// The state is moved out of the staged welcome, so a second join with the same welcome finds it
// null and fails.
GroupResult<Group> Group::join(std::shared_ptr<Connection> conn, StagedWelcome staged) {
  auto& state = detail::Access::state(staged);
  if (!state) return protocol("the welcome was already used");
  QTRY(check_config(state->config));
  QTRY(detail::write_group(*conn, nullptr, *state));
  return Group(std::move(conn), std::move(state));
}

// Returns an empty optional, not an error, when no group with this id is stored.
GroupResult<std::optional<Group>> Group::load(std::shared_ptr<Connection> conn, ByteView group_id) {
  auto s = QTRY(detail::read_group(*conn, group_id));
  if (!s) return std::optional<Group>();
  return std::optional<Group>(Group(std::move(conn), std::move(*s)));
}

GroupResult<bool> Group::exists(Connection& conn, ByteView group_id) { return detail::group_stored(conn, group_id); }

GroupResult<Unit> Group::delete_stored(Connection& conn, ByteView group_id) {
  return detail::delete_group(conn, group_id);
}

// ---------------------------------------------------------------------------
// Reading

const Bytes& Group::group_id() const { return state_->epoch.context.group_id; }
uint64_t Group::epoch() const { return state_->epoch.context.epoch; }
// Inactive takes precedence: a removed member reports inactive even if a commit is pending.
Group::State Group::state() const {
  if (!state_->active) return State::inactive;
  return state_->pending ? State::pending_commit : State::operational;
}
const GroupConfig& Group::config() const { return state_->config; }
const GroupContext& Group::context() const { return state_->epoch.context; }
const RatchetTree& Group::tree() const { return *state_->epoch.tree; }
uint32_t Group::own_leaf_index() const { return state_->epoch.own_leaf; }
const LeafNode* Group::leaf(uint32_t leaf_index) const { return state_->epoch.tree->leaf(leaf_index); }
std::vector<Member> Group::members() const { return detail::occupied(*state_->epoch.tree); }
const std::vector<QueuedProposal>& Group::pending_proposals() const { return state_->proposals; }
const StagedCommit* Group::pending_commit() const { return state_->pending ? &*state_->pending : nullptr; }

// Epochs without secrets return a shared empty value instead of failing.
const SecretBytes& Group::epoch_authenticator() const {
  static const SecretBytes none;
  return state_->epoch.secrets ? state_->epoch.secrets->epoch_authenticator : none;
}

// Refused once the member has left; otherwise the same length and secret checks apply as for
// staged commits.
GroupResult<SecretBytes> Group::export_secret(std::string_view label, ByteView context, uint32_t length) const {
  if (!state_->active) return protocol("this member is no longer in the group");
  return export_from(state_->epoch, label, context, length);
}

GroupResult<SecretBytes> Group::export_pending_secret(std::string_view label, ByteView context,
                                                      uint32_t length) const {
  if (!state_->pending) return protocol("there is no pending commit");
  return state_->pending->export_secret(label, context, length);
}

GroupResult<GroupInfo> Group::group_info(const SignatureKeyPair& signer, bool with_ratchet_tree) const {
  if (!state_->active) return protocol("this member is no longer in the group");
  return detail::make_group_info(state_->epoch, state_->config, signer, with_ratchet_tree);
}

// ---------------------------------------------------------------------------
// Sending

GroupResult<MLSMessage> Group::encrypt(const SignatureKeyPair& signer, ByteView plaintext,
                                       ByteView authenticated_data) {
  // Application messages are refused while proposals are queued, so the queue must be committed or
  // cleared first.
  const GroupState& s = *state_;
  if (!s.active) return protocol("this member is no longer in the group");
  if (!s.proposals.empty()) return protocol("proposals are waiting for a commit");
  FramedContent fc{s.epoch.context.group_id, s.epoch.context.epoch, Sender::member(s.epoch.own_leaf),
                   Bytes(authenticated_data.begin(), authenticated_data.end()),
                   ApplicationData{Bytes(plaintext.begin(), plaintext.end())}};
  AuthenticatedContent ac =
      QTRY_MAP(sign_content(WireFormat::mls_private_message, std::move(fc), s.epoch.context, signer), proto);

  // Works on a copy of the secret tree. Taking the next sending key changes only the copy, which
  // becomes current only after storage succeeds.
  auto tree = std::make_shared<SecretTree>(*s.secret_tree);
  PrivateMessage pm = QTRY_MAP(protect_private(ac, s.epoch.context, *tree, s.epoch.secrets->sender_data_secret,
                                               PrivateProtectOptions{s.config.padding_size, std::nullopt}),
                               proto);
  MLSMessage out{kMls10, std::move(pm)};
  auto next = std::make_unique<GroupState>(s);
  const auto filed = QTRY(detail::note_sent(*next, out, *tree));
  next->secret_tree = std::move(tree);
  // Only the ratchet part of the state is written, since nothing else changed; the full
  // replace_state is used elsewhere.
  QTRY(detail::write_group(*conn_, state_.get(), *next, detail::Written::ratchets, filed));
  state_ = std::move(next);
  return out;
}

namespace {

// Frames signed content as the policy says; a PrivateMessage uses the next
// key of `tree`.
GroupResult<MLSMessage> frame(const GroupState& s, const AuthenticatedContent& ac, SecretTree& tree) {
  // PublicMessages need the membership key and leave `tree` untouched; only private framing
  // advances it.
  if (ac.wire_format == WireFormat::mls_public_message) {
    PublicMessage pm = QTRY_MAP(protect_public(ac, s.epoch.context, s.epoch.secrets->membership_key), proto);
    return MLSMessage{kMls10, std::move(pm)};
  }
  PrivateMessage pm = QTRY_MAP(protect_private(ac, s.epoch.context, tree, s.epoch.secrets->sender_data_secret,
                                               PrivateProtectOptions{s.config.padding_size, std::nullopt}),
                               proto);
  return MLSMessage{kMls10, std::move(pm)};
}

}  // namespace

GroupResult<MLSMessage> Group::propose(const SignatureKeyPair& signer, Proposal proposal, ByteView authenticated_data) {
  const GroupState& s = *state_;
  if (!s.active) return protocol("this member is no longer in the group");
  const Sender me = Sender::member(s.epoch.own_leaf);
  // Update proposals and self-removal are rejected here, before the generic validation runs.
  if (proposal.proposal_type() == proposal_type::update)
    return protocol("update proposals of this member are not supported");
  if (const auto* r = std::get_if<Remove>(&proposal.content); r && r->removed == s.epoch.own_leaf)
    return protocol("a member cannot propose its own removal");
  QTRY(detail::validate_proposal(s, proposal, me));

  FramedContent fc{s.epoch.context.group_id, s.epoch.context.epoch, me,
                   Bytes(authenticated_data.begin(), authenticated_data.end()), proposal};
  AuthenticatedContent ac =
      QTRY_MAP(sign_content(outgoing_format(s.config), std::move(fc), s.epoch.context, signer), proto);
  // The proposal reference is computed over the encoded AuthenticatedContent, so it is known
  // before framing and later matches a commit that cites it.
  Bytes ac_bytes = QTRY_MAP(encode(ac), [](const CodecError& e) { return detail::from_codec("proposal", e); });
  ProposalRef ref =
      QTRY_MAP(make_proposal_ref(ac_bytes), [](const CryptoError& e) { return detail::from_crypto("proposal ref", e); });

  auto tree = std::make_shared<SecretTree>(*s.secret_tree);
  MLSMessage out = QTRY(frame(s, ac, *tree));
  auto next = std::make_unique<GroupState>(s);
  const auto filed = QTRY(detail::note_sent(*next, out, *tree));
  next->secret_tree = std::move(tree);
  // The member's own proposal is queued by reference, under the same reference that was just
  // computed.
  next->proposals.push_back(QueuedProposal{std::move(proposal), std::move(ref), me, true});
  QTRY(replace_state(std::move(next), filed));
  return out;
}

GroupResult<CommitOutput> Group::commit(const SignatureKeyPair& signer, const CommitOptions& options) {
  const GroupState& s = *state_;
  if (!s.active) return protocol("this member is no longer in the group");
  const uint32_t own = s.epoch.own_leaf;
  // Self-removal is rejected before any proposal is built.
  for (uint32_t r : options.removes)
    if (r == own) return protocol("a member cannot remove itself by commit");

  std::vector<QueuedProposal> given;
  const Sender me = Sender::member(own);
  // Given proposals are built in a fixed order: adds, removes, PSKs, then at most one
  // group-context-extensions proposal.
  for (const KeyPackage& kp : options.adds) given.push_back(QueuedProposal{Proposal{Add{kp}}, {}, me, false});
  for (uint32_t r : options.removes) given.push_back(QueuedProposal{Proposal{Remove{r}}, {}, me, false});
  for (const PreSharedKeyID& id : options.psks) {
    PreSharedKeyID with_nonce = id;
    // A PSK with an empty nonce gets a fresh random nonce of hash length; a nonce the caller
    // supplies is kept.
    if (with_nonce.psk_nonce.empty())
      with_nonce.psk_nonce = QTRY_MAP(random_bytes(kHashSize), [](const CryptoError& e) { return detail::from_crypto("psk nonce", e); });
    given.push_back(QueuedProposal{Proposal{PreSharedKey{std::move(with_nonce)}}, {}, me, false});
  }
  if (options.group_context_extensions)
    given.push_back(QueuedProposal{Proposal{GroupContextExtensions{*options.group_context_extensions}}, {}, me, false});

  // The given proposals must make a valid list on their own; the held ones
  // join only where they keep it valid.
  QTRY(detail::validate_commit_proposals(s, given, own));
  std::vector<QueuedProposal> props;
  // Held proposals come first in the list and the given ones follow. With
  // include_pending_proposals off, only the given ones are committed.
  if (options.include_pending_proposals) props = detail::choose_held_proposals(s, *conn_, given, options.accept);
  props.insert(props.end(), std::make_move_iterator(given.begin()), std::make_move_iterator(given.end()));

  detail::CommitInput in;
  in.state = &s;
  in.conn = conn_.get();
  in.proposals = std::move(props);
  in.sender = me;
  in.authenticated_data = options.authenticated_data;
  in.wire_format = outgoing_format(s.config);
  in.own_signer = &signer;
  in.force_path = options.force_path;
  detail::OwnCommit built = QTRY(detail::build_own_commit(in));

  auto tree = std::make_shared<SecretTree>(*s.secret_tree);
  MLSMessage commit_msg = QTRY(frame(s, built.content, *tree));
  // The encoded commit message is stored with the next epoch.
  built.next->own_message =
      QTRY_MAP(encode(commit_msg), [](const CodecError& e) { return detail::from_codec("commit", e); });
  auto next = std::make_unique<GroupState>(s);
  const auto filed = QTRY(detail::note_sent(*next, commit_msg, *tree));
  next->secret_tree = std::move(tree);
  // The commit is only staged. The epoch does not change until merge_pending_commit, and
  // clear_pending_commit discards it.
  next->pending.emplace(detail::staged_commit_of(std::shared_ptr<const NextEpoch>(std::move(built.next))));
  QTRY(replace_state(std::move(next), filed));

  CommitOutput out{std::move(commit_msg), std::nullopt, std::move(built.group_info)};
  if (built.welcome) out.welcome = MLSMessage{kMls10, std::move(*built.welcome)};
  return out;
}

// Refuses while a commit is pending, and always asks for an update path.
GroupResult<CommitOutput> Group::add_members(const SignatureKeyPair& signer, const std::vector<KeyPackage>& kps,
                                             const ProposalListRule& accept) {
  if (state_->pending) return protocol("a commit is already pending");
  CommitOptions o;
  o.adds = kps;
  o.force_path = true;
  o.accept = accept;
  return commit(signer, o);
}

// Refuses while a commit is pending. Unlike add_members, it leaves force_path at its default.
GroupResult<CommitOutput> Group::remove_members(const SignatureKeyPair& signer, const std::vector<uint32_t>& leaves,
                                                const ProposalListRule& accept) {
  if (state_->pending) return protocol("a commit is already pending");
  CommitOptions o;
  o.removes = leaves;
  o.accept = accept;
  return commit(signer, o);
}

GroupResult<Unit> Group::merge_pending_commit() {
  const NextEpoch* next = state_->pending_next();
  if (!next) return protocol("there is no pending commit");
  // The merged state replaces the current one through storage, so the pending commit stays in
  // place if the write fails.
  auto merged = QTRY(detail::merged_state(*state_, *next));
  return replace_state(std::move(merged), {});
}

GroupResult<Unit> Group::clear_pending_commit() {
  // Does nothing, and writes nothing, when no commit is pending.
  if (!state_->pending) return Unit{};
  auto next = std::make_unique<GroupState>(*state_);
  next->pending.reset();
  return replace_state(std::move(next), {});
}

GroupResult<Unit> Group::store_pending_proposal(const QueuedProposal& proposal) {
  if (!state_->active) return protocol("this member is no longer in the group");
  // A proposal whose reference is already queued is accepted silently without a second copy or any
  // storage write.
  for (const auto& q : state_->proposals)
    if (q.ref == proposal.ref) return Unit{};
  auto next = std::make_unique<GroupState>(*state_);
  next->proposals.push_back(proposal);
  // Stored proposals are always marked by reference, whatever flag the caller passed.
  next->proposals.back().by_reference = true;
  return replace_state(std::move(next), {});
}

GroupResult<Unit> Group::merge_staged_commit(StagedCommit staged) {
  // Merges a commit staged from an incoming message, through the same merge and storage path as
  // the member's own pending commit.
  auto merged = QTRY(detail::merged_state(*state_, detail::next_of(staged)));
  return replace_state(std::move(merged), {});
}

}  // namespace mls
