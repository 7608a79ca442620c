// Commits: adding devices by their key packages, removing devices, one
// combined commit with a change text, and the two ways a pending commit ends
// (merge, discard). Around the MLS library's commit machinery go the core's
// own rules: a key package must be a valid one of suite 0x0001, a device to
// remove must be a member, a device to add must not be one already (nor be
// listed twice).
//
// The change of a commit travels as its authenticated data, which the
// pending commit keeps in the database with the rest of it: its merge
// reports exactly what the commit carried, also after a restart.
//
// A commit leaves the device, and the web side forgets what it discarded:
// every operation here is one transaction, on the disk before it answers.
//
// Proposals the group holds are carried by this device's commits only where
// they keep the commit valid, by the library's rules and the identity rules
// here, so no held proposal stops this device from committing.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "core/client.h"
#include "core/commit_bundle.h"
#include "mls/group.h"

namespace quorin::core {

// One MLSMessage holding a key package that validates and uses suite 0x0001.
// `leaf`, the leaf the package would take in its group, names it in errors.
CoreResult<mls::KeyPackage> parse_key_package(mls::ByteView bytes, std::optional<uint32_t> leaf = std::nullopt);

// Refuses a key-package leaf whose lifetime spans more than a year (RFC 9420
// section 7.2 has the application bound it): "a key package valid for
// longer than a year".
CoreResult<Unit> check_leaf_lifetime(const mls::LeafNode& leaf);

// The leaf index of a member; InvalidInput "{} is not in the group" when the
// device has no leaf.
CoreResult<uint32_t> find_member_leaf(const mls::Group& group, const DeviceRef& device);

// Refuses adding a device that is a member (outside `removed_leaves`) or that
// the list holds twice: "a commit that adds {}, which is already in the group".
CoreResult<Unit> check_added_devices(const mls::Group& group, const std::vector<DeviceRef>& added,
                                     const std::vector<uint32_t>& removed_leaves);
CoreResult<Unit> check_added_key_packages(const mls::Group& group, const std::vector<mls::KeyPackage>& key_packages,
                                          const std::vector<uint32_t>& removed_leaves);

// The devices a staged commit adds and removes, in proposal order; removed
// leaves that are blank or beyond the tree (before the merge) are left out.
CoreResult<std::pair<std::vector<DeviceRef>, std::vector<DeviceRef>>> commit_summary(const mls::Group& group,
                                                                                     const mls::StagedCommit& commit);

// Whether a commit carrying exactly `proposals` keeps the identity rules: no
// Add of a device that stays a member or is added twice, no Update that
// hands a leaf to another device or writes a leaf that is not a member's.
// The members' devices are read once, when the rule is made.
mls::ProposalListRule identity_rule(const mls::Group& group);

// Merges the group's pending commit; the summary names this device as
// committer and carries the change the commit carried (empty when none).
CoreResult<CommitSummary> merge_pending_commit(Client& client, mls::ByteView group_id);

}  // namespace quorin::core
