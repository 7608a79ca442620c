/*
 * Implements the core's commit operations on top of the MLS group. Each public Client method runs
 * inside one synced transaction. It loads the group with group_for, turns devices to remove into
 * leaf indices, and parses each key package against the leaf it would take. It then rejects
 * devices that would be present twice and hands the result to the group's commit call, with
 * identity_rule as the acceptance rule for the proposals the commit carries. Outputs are encoded
 * as MLSMessages. Merging reads the commit's summary and authenticated data from the group before
 * the merge changes it.
 */
#include "core/commit.h"

#include <fmt/format.h>

#include "core/credential.h"
#include "core/group.h"
#include "core/mls_message.h"
#include "core/transaction.h"
#include "mls/leaf_checks.h"

namespace quorin::core {

namespace {

// The only ciphersuite parse_key_package accepts, and it is compared only after the package has
// validated.
constexpr mls::CipherSuite kSuite = 0x0001;

// The key packages a commit of `group` adds, each named in errors by the leaf
// it would take once `removed_leaves` are blank.
CoreResult<std::vector<mls::KeyPackage>> parse_key_packages(const std::vector<mls::Bytes>& list,
                                                            const mls::Group& group,
                                                            const std::vector<uint32_t>& removed_leaves) {
  // One leaf per package, in list order, so leaves[i] names the i-th package in its errors;
  // removed leaves count as free.
  const std::vector<uint32_t> leaves = group.tree().leaves_for_adds(list.size(), removed_leaves);
  std::vector<mls::KeyPackage> out;
  out.reserve(list.size());
  // QTRY stops at the first package that fails, so later packages are not parsed.
  for (size_t i = 0; i < list.size(); ++i) out.push_back(QTRY(parse_key_package(list[i], leaves[i])));
  return out;
}

CoreResult<std::vector<uint32_t>> member_leaves(const mls::Group& group, const std::vector<DeviceRef>& devices) {
  std::vector<uint32_t> out;
  out.reserve(devices.size());
  // The first device without a leaf ends the lookup with its error. A device listed twice yields
  // its leaf twice, passed on as is.
  for (const auto& d : devices) out.push_back(QTRY(find_member_leaf(group, d)));
  return out;
}

// The commit and, when there is one, the Welcome as encoded messages; the
// GroupInfo is dropped.
CoreResult<CommitBundle> bundle(mls::CommitOutput out) {
  CommitBundle b;
  // The commit is always encoded. The Welcome is encoded only when the group produced one.
  b.commit = QTRY(mls_message_bytes(std::move(out.commit)));
  if (out.welcome) b.welcome = QTRY(mls_message_bytes(std::move(*out.welcome)));
  return b;
}

}  // namespace

CoreResult<mls::KeyPackage> parse_key_package(mls::ByteView bytes, std::optional<uint32_t> leaf) {
  auto message = QTRY(parse_mls_message(bytes));
  auto* kp = std::get_if<mls::KeyPackage>(&message.body);
  // A well-formed MLSMessage of another kind, such as a Welcome, is refused here.
  if (!kp) return Err{CoreError::invalid_input("expected a key package")};
  if (auto valid = mls::validate_key_package(*kp, mls::unix_now(), leaf); !valid.ok())
    return Err{CoreError::invalid_input(std::move(valid).error().text)};
  // The checks run in a fixed order: library validation, then the year-long lifetime bound, then
  // the suite. A package that is both invalid and of another suite reports the validation error.
  QTRY(check_leaf_lifetime(kp->leaf_node));
  // Looked at only once the key package is known to be sound.
  if (kp->cipher_suite != kSuite) return Err{CoreError::invalid_input("key package uses another ciphersuite")};
  return std::move(*kp);
}

CoreResult<Unit> check_leaf_lifetime(const mls::LeafNode& leaf) {
  if (!mls::lifetime_within(leaf, mls::kMaxLeafLifetime))
    return Err{CoreError::invalid_input("a key package valid for longer than a year")};
  return Unit{};
}

CoreResult<uint32_t> find_member_leaf(const mls::Group& group, const DeviceRef& device) {
  for (const mls::Member& m : group.members())
    if (QTRY(device_ref_from_credential(m.credential)) == device) return m.leaf_index;
  return Err{CoreError::invalid_input(fmt::format("{} is not in the group", device.display()))};
}

CoreResult<Unit> check_added_devices(const mls::Group& group, const std::vector<DeviceRef>& added,
                                     const std::vector<uint32_t>& removed_leaves) {
  std::vector<DeviceRef> present;
  for (const mls::Member& m : group.members()) {
    // Members at leaves being removed are skipped. A device removed and re-added in the same
    // commit therefore passes this check.
    if (std::ranges::find(removed_leaves, m.leaf_index) != removed_leaves.end()) continue;
    present.push_back(QTRY(device_ref_from_credential(m.credential)));
  }
  for (const auto& d : added) {
    if (std::ranges::find(present, d) != present.end())
      return Err{
          CoreError::invalid_input(fmt::format("a commit that adds {}, which is already in the group", d.display()))};
    // Each added device joins the present list, so a second copy later in `added` is refused.
    present.push_back(d);
  }
  return Unit{};
}

CoreResult<Unit> check_added_key_packages(const mls::Group& group, const std::vector<mls::KeyPackage>& key_packages,
                                          const std::vector<uint32_t>& removed_leaves) {
  std::vector<DeviceRef> added;
  for (const auto& kp : key_packages) added.push_back(QTRY(device_ref_from_credential(kp.leaf_node.credential)));
  return check_added_devices(group, added, removed_leaves);
}

mls::ProposalListRule identity_rule(const mls::Group& group) {
  // Per leaf index: the member's device, or nothing for a blank leaf or a
  // credential that does not decode (such a leaf cannot be written).
  auto devices = std::make_shared<std::vector<std::optional<DeviceRef>>>(group.tree().leaf_count());
  for (const mls::Member& m : group.members())
    if (auto d = device_ref_from_credential(m.credential); d.ok()) (*devices)[m.leaf_index] = std::move(d).value();
  return [devices](const std::vector<mls::QueuedProposal>& proposals) {
    std::vector<bool> removed(devices->size(), false);
    for (const mls::QueuedProposal& q : proposals)
      if (const auto* r = std::get_if<mls::Remove>(&q.proposal.content); r && r->removed < removed.size())
        removed[r->removed] = true;
    std::vector<DeviceRef> present;
    for (size_t i = 0; i < devices->size(); ++i)
      if ((*devices)[i] && !removed[i]) present.push_back(*(*devices)[i]);
    // Sorted so the Add check below can use binary_search.
    std::sort(present.begin(), present.end());
    std::vector<DeviceRef> added;
    for (const mls::QueuedProposal& q : proposals) {
      if (const auto* a = std::get_if<mls::Add>(&q.proposal.content)) {
        auto d = device_ref_from_credential(a->key_package.leaf_node.credential);
        // An Add whose credential does not decode is refused, as is one for a device still
        // present.
        if (!d.ok() || std::binary_search(present.begin(), present.end(), *d)) return false;
        added.push_back(std::move(d).value());
      } else if (const auto* u = std::get_if<mls::Update>(&q.proposal.content)) {
        const mls::MemberSender* member = q.sender.as_member();
        // An Update is accepted only from a member sender whose leaf is inside the snapshot and
        // occupied.
        if (!member || member->leaf_index >= devices->size() || !(*devices)[member->leaf_index]) return false;
        auto d = device_ref_from_credential(u->leaf_node.credential);
        // The Update's new credential must name the same device as the leaf it replaces.
        if (!d.ok() || *d != *(*devices)[member->leaf_index]) return false;
      }
    }
    std::sort(added.begin(), added.end());
    // After sorting, equal neighbours mean two Adds for the same device.
    return std::adjacent_find(added.begin(), added.end()) == added.end();
  };
}

CoreResult<std::pair<std::vector<DeviceRef>, std::vector<DeviceRef>>> commit_summary(const mls::Group& group,
                                                                                     const mls::StagedCommit& commit) {
  std::vector<DeviceRef> added, removed;
  for (const mls::KeyPackage* kp : commit.added_key_packages())
    added.push_back(QTRY(device_ref_from_credential(kp->leaf_node.credential)));
  for (uint32_t leaf : commit.removed_leaves()) {
    const mls::LeafNode* node = group.leaf(leaf);
    // A removed leaf that is blank, or that the group has no leaf node for, is skipped rather than
    // failing the summary.
    if (!node) continue;
    removed.push_back(QTRY(device_ref_from_credential(node->credential)));
  }
  return std::pair{std::move(added), std::move(removed)};
}

CoreResult<CommitSummary> merge_pending_commit(Client& client, mls::ByteView group_id) {
  mls::Group* group = QTRY(group_for(client, group_id));
  const mls::StagedCommit* pending = group->pending_commit();
  // Both checks are needed: the flag and a non-null staged commit.
  if (!group->has_pending_commit() || !pending) return Err{CoreError::invalid_input("there is no pending commit")};
  // The summary is taken before the merge, while removed leaves still hold their members'
  // credentials.
  auto [added, removed] = QTRY(commit_summary(*group, *pending));
  // The change is the one the commit carried, kept with it in the database.
  mls::Bytes change = pending->authenticated_data();
  if (auto merged = group->merge_pending_commit(); !merged.ok()) return Err{mls_error(std::move(merged).error())};
  // group->epoch() is read after the merge, so it is the new epoch.
  return CommitSummary{client.device, std::move(added), std::move(removed), std::move(change), group->epoch()};
}

CoreResult<CommitBundle> Client::add_members(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages) {
  // An empty list is refused before any transaction or group load.
  if (key_packages.empty()) return Err{CoreError::invalid_input("no key packages to add")};
  return in_transaction(*this, Durability::synced, [&]() -> CoreResult<CommitBundle> {
    // The group first: the leaves the key packages would take name them.
    mls::Group* group = QTRY(group_for(*this, group_id));
    // No removals, so each package takes the next free leaf as the tree stands.
    auto kps = QTRY(parse_key_packages(key_packages, *group, {}));
    QTRY(check_added_key_packages(*group, kps, {}));
    auto out = group->add_members(signer, kps, identity_rule(*group));
    if (!out.ok()) return Err{mls_error(std::move(out).error())};
    return bundle(std::move(out).value());
  });
}

CoreResult<CommitBundle> Client::remove_members(mls::ByteView group_id, const std::vector<DeviceRef>& devices) {
  if (devices.empty()) return Err{CoreError::invalid_input("no devices to remove")};
  return in_transaction(*this, Durability::synced, [&]() -> CoreResult<CommitBundle> {
    mls::Group* group = QTRY(group_for(*this, group_id));
    auto leaves = QTRY(member_leaves(*group, devices));
    auto out = group->remove_members(signer, leaves, identity_rule(*group));
    if (!out.ok()) return Err{mls_error(std::move(out).error())};
    return bundle(std::move(out).value());
  });
}

CoreResult<CommitBundle> Client::commit_change(mls::ByteView group_id, const std::vector<mls::Bytes>& key_packages,
                                               const std::vector<DeviceRef>& removed, mls::ByteView change) {
  return in_transaction(*this, Durability::synced, [&]() -> CoreResult<CommitBundle> {
    // The group and the removals first: the leaves the key packages would
    // take name them.
    mls::Group* group = QTRY(group_for(*this, group_id));
    // The removals come first because parse_key_packages needs their leaves to name the packages
    // it reports.
    auto leaves = QTRY(member_leaves(*group, removed));
    auto kps = QTRY(parse_key_packages(key_packages, *group, leaves));
    QTRY(check_added_key_packages(*group, kps, leaves));

    mls::CommitOptions options;
    // An empty commit still carries an update path.
    options.force_path = kps.empty() && leaves.empty();
    options.adds = std::move(kps);
    options.removes = std::move(leaves);
    // The change travels as the commit's authenticated data, for this commit
    // only: the group's next message carries none.
    options.authenticated_data.assign(change.begin(), change.end());
    options.accept = identity_rule(*group);
    // The identity rule is built from the group before this commit and checks the proposals it
    // ends up carrying.
    auto out = group->commit(signer, options);
    if (!out.ok()) return Err{mls_error(std::move(out).error())};

    CommitBundle b;
    if (out->welcome) b.welcome = QTRY(mls_message_bytes(std::move(*out->welcome)));
    b.commit = QTRY(mls_message_bytes(std::move(out->commit)));
    return b;
  });
}

CoreResult<CommitSummary> Client::merge_pending_commit(mls::ByteView group_id) {
  // Wraps the free function so the merge and its reads share one synced transaction.
  return in_transaction(*this, Durability::synced, [&] { return quorin::core::merge_pending_commit(*this, group_id); });
}

CoreResult<Unit> Client::discard_pending_commit(mls::ByteView group_id) {
  // The web side forgets its unsent commit once this answers: a discard
  // lost with a power cut would bring back a pending commit nobody knows of.
  return in_transaction(*this, Durability::synced, [&]() -> CoreResult<Unit> {
    mls::Group* group = QTRY(group_for(*this, group_id));
    if (auto cleared = group->clear_pending_commit(); !cleared.ok())
      return Err{CoreError::storage(std::move(cleared).error().text)};
    return Unit{};
  });
}

}  // namespace quorin::core
