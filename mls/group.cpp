// Placeholder bodies while the group engine is written; every operation
// fails with "not implemented".
#include "mls/group.h"

#include <ctime>

namespace mls {

namespace detail {
struct GroupState {
  GroupConfig config;
  GroupContext context;
  RatchetTree tree{LeafNode{}};
  std::vector<QueuedProposal> proposals;
  SecretBytes epoch_authenticator;
};
struct NextEpoch {
  std::vector<QueuedProposal> proposals;
  Sender sender;
  Bytes authenticated_data;
};
}  // namespace detail

namespace {
quorin::Err<GroupError> not_implemented() { return quorin::Err{GroupError{GroupError::Kind::protocol, "not implemented"}}; }
}  // namespace

Capabilities default_capabilities() {
  return Capabilities{{kMls10}, {0x0001, 0x0002, 0x0003}, {}, {}, {credential_type::basic}};
}
uint64_t unix_now() { return static_cast<uint64_t>(std::time(nullptr)); }

GroupResult<KeyPackage> create_key_package(Connection&, const SignatureKeyPair&, const Credential&,
                                           const KeyPackageOptions&) { return not_implemented(); }
GroupResult<quorin::Unit> validate_key_package(const KeyPackage&, std::optional<uint64_t>) { return not_implemented(); }
GroupResult<KeyPackageRef> key_package_ref(const KeyPackage&) { return not_implemented(); }
GroupResult<bool> has_key_package(Connection&, ByteView) { return not_implemented(); }
GroupResult<quorin::Unit> store_external_psk(Connection&, ByteView, const SecretBytes&) { return not_implemented(); }

StagedCommit::StagedCommit(std::unique_ptr<detail::NextEpoch> next) : next_(std::move(next)) {}
StagedCommit::StagedCommit(StagedCommit&&) noexcept = default;
StagedCommit& StagedCommit::operator=(StagedCommit&&) noexcept = default;
StagedCommit::~StagedCommit() = default;
const std::vector<QueuedProposal>& StagedCommit::proposals() const { return next_->proposals; }
std::vector<const KeyPackage*> StagedCommit::added_key_packages() const { return {}; }
std::vector<uint32_t> StagedCommit::removed_leaves() const { return {}; }
std::vector<std::pair<uint32_t, const LeafNode*>> StagedCommit::updates() const { return {}; }
const LeafNode* StagedCommit::path_leaf_node() const { return nullptr; }
const Sender& StagedCommit::sender() const { return next_->sender; }
const Bytes& StagedCommit::authenticated_data() const { return next_->authenticated_data; }
bool StagedCommit::removes_self() const { return false; }
uint64_t StagedCommit::new_epoch() const { return 0; }
GroupResult<SecretBytes> StagedCommit::export_secret(std::string_view, ByteView, uint32_t) const {
  return not_implemented();
}

StagedWelcome::StagedWelcome(std::unique_ptr<detail::GroupState> state) : state_(std::move(state)) {}
StagedWelcome::StagedWelcome(StagedWelcome&&) noexcept = default;
StagedWelcome& StagedWelcome::operator=(StagedWelcome&&) noexcept = default;
StagedWelcome::~StagedWelcome() = default;
const Bytes& StagedWelcome::group_id() const { return state_->context.group_id; }
uint64_t StagedWelcome::epoch() const { return state_->context.epoch; }
const RatchetTree& StagedWelcome::tree() const { return state_->tree; }
const GroupContext& StagedWelcome::context() const { return state_->context; }
uint32_t StagedWelcome::own_leaf_index() const { return 0; }
std::vector<Member> StagedWelcome::members() const { return {}; }

GroupResult<StagedWelcome> stage_welcome(std::shared_ptr<Connection>, const Welcome&, const GroupConfig&,
                                         const std::optional<RatchetTreeNodes>&, bool) {
  return not_implemented();
}

Group::Group(std::shared_ptr<Connection> conn, std::unique_ptr<detail::GroupState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

GroupResult<Group> Group::create(std::shared_ptr<Connection>, ByteView, const GroupConfig&, const SignatureKeyPair&,
                                 const Credential&, const LeafSettings&) { return not_implemented(); }
GroupResult<Group> Group::join(std::shared_ptr<Connection>, StagedWelcome) { return not_implemented(); }
GroupResult<std::optional<Group>> Group::load(std::shared_ptr<Connection>, ByteView) { return not_implemented(); }
GroupResult<bool> Group::exists(Connection&, ByteView) { return not_implemented(); }
GroupResult<quorin::Unit> Group::delete_stored(Connection&, ByteView) { return not_implemented(); }

const Bytes& Group::group_id() const { return state_->context.group_id; }
uint64_t Group::epoch() const { return state_->context.epoch; }
Group::State Group::state() const { return State::operational; }
const GroupConfig& Group::config() const { return state_->config; }
const GroupContext& Group::context() const { return state_->context; }
const RatchetTree& Group::tree() const { return state_->tree; }
uint32_t Group::own_leaf_index() const { return 0; }
const LeafNode* Group::leaf(uint32_t leaf_index) const { return state_->tree.leaf(leaf_index); }
std::vector<Member> Group::members() const { return {}; }
const std::vector<QueuedProposal>& Group::pending_proposals() const { return state_->proposals; }
const StagedCommit* Group::pending_commit() const { return nullptr; }
const SecretBytes& Group::epoch_authenticator() const { return state_->epoch_authenticator; }
GroupResult<SecretBytes> Group::export_secret(std::string_view, ByteView, uint32_t) const { return not_implemented(); }
GroupResult<SecretBytes> Group::export_pending_secret(std::string_view, ByteView, uint32_t) const {
  return not_implemented();
}
GroupResult<GroupInfo> Group::group_info(const SignatureKeyPair&, bool) const { return not_implemented(); }
GroupResult<MLSMessage> Group::encrypt(const SignatureKeyPair&, ByteView, ByteView) { return not_implemented(); }
GroupResult<MLSMessage> Group::propose(const SignatureKeyPair&, Proposal, ByteView) { return not_implemented(); }
GroupResult<CommitOutput> Group::commit(const SignatureKeyPair&, const CommitOptions&) { return not_implemented(); }
GroupResult<CommitOutput> Group::add_members(const SignatureKeyPair&, const std::vector<KeyPackage>&) {
  return not_implemented();
}
GroupResult<CommitOutput> Group::remove_members(const SignatureKeyPair&, const std::vector<uint32_t>&) {
  return not_implemented();
}
GroupResult<quorin::Unit> Group::merge_pending_commit() { return not_implemented(); }
GroupResult<quorin::Unit> Group::clear_pending_commit() { return not_implemented(); }
GroupResult<ProcessedMessage> Group::process_message(const MLSMessage&) { return not_implemented(); }
GroupResult<quorin::Unit> Group::store_pending_proposal(const QueuedProposal&) { return not_implemented(); }
GroupResult<quorin::Unit> Group::merge_staged_commit(StagedCommit) { return not_implemented(); }
GroupResult<quorin::Unit> Group::replace_state(std::unique_ptr<detail::GroupState>) { return not_implemented(); }

}  // namespace mls
