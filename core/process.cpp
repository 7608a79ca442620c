#include "core/process.h"

#include "core/commit.h"
#include "core/credential.h"
#include "core/group.h"
#include "core/mls_message.h"
#include "core/transaction.h"

namespace quorin::core {

namespace {

// One leaf that a commit writes: by an Update proposal or by its path.
struct LeafWrite {
  bool writer_is_member;
  uint32_t leaf_index;
  DeviceRef device;  // of the new leaf node
};

// A failure of the library while processing or merging. A database failure
// stays a storage error, so that the caller keeps the message for another
// try instead of recording it as unreadable.
CoreError processing_error(mls::GroupError e) {
  if (e.is_storage()) return CoreError::storage(std::move(e.text));
  return CoreError::mls(std::move(e.text));
}

CoreError merge_error(mls::GroupError e) { return CoreError::storage(std::move(e.text)); }

// A leaf keeps the device it belongs to, and only a member writes its own.
CoreResult<Unit> check_leaf_write(const mls::Group& group, const LeafWrite& w) {
  const mls::LeafNode* current = w.writer_is_member ? group.leaf(w.leaf_index) : nullptr;
  if (!current) return Err{CoreError::invalid_input("an update to a leaf that is not in the group")};
  if (QTRY(device_ref_from_credential(current->credential)) != w.device)
    return Err{CoreError::invalid_input("a commit that gives a leaf to another device")};
  return Unit{};
}

}  // namespace

CoreResult<Unit> check_commit_identities(const mls::Group& group, const mls::StagedCommit& commit,
                                         bool sender_is_member, uint32_t sender_leaf) {
  const std::vector<uint32_t> removed = commit.removed_leaves();
  std::vector<DeviceRef> added;
  for (const mls::KeyPackage* kp : commit.added_key_packages()) {
    added.push_back(QTRY(device_ref_from_credential(kp->leaf_node.credential)));
    QTRY(check_leaf_lifetime(kp->leaf_node));
  }
  QTRY(check_added_devices(group, added, removed));

  std::vector<LeafWrite> writes;
  for (const mls::QueuedProposal& qp : commit.proposals()) {
    const auto* update = std::get_if<mls::Update>(&qp.proposal.content);
    if (!update) continue;
    const mls::MemberSender* member = qp.sender.as_member();
    writes.push_back(LeafWrite{member != nullptr, member ? member->leaf_index : 0,
                               QTRY(device_ref_from_credential(update->leaf_node.credential))});
  }
  if (const mls::LeafNode* path_leaf = commit.path_leaf_node())
    writes.push_back(LeafWrite{sender_is_member, sender_leaf, QTRY(device_ref_from_credential(path_leaf->credential))});

  for (const LeafWrite& w : writes) QTRY(check_leaf_write(group, w));
  return Unit{};
}

CoreResult<ProcessOutcome> process_message(Client& client, mls::ByteView bytes) {
  const mls::MLSMessage message = QTRY(parse_mls_message(bytes));
  return process_message(client, message);
}

CoreResult<ProcessOutcome> process_and_store(Client& client, mls::ByteView message) {
  auto processed = [&]() -> CoreResult<ProcessOutcome> {
    auto tx = QTRY(WriteTransaction::begin(client, Durability::normal));
    ProcessOutcome outcome = QTRY(process_message(client, message));
    if (merges_own_commit(client, outcome)) tx.make_durable();
    QTRY(tx.commit());
    return outcome;
  }();
  // Refused, the message may be this device's own commit that an earlier
  // call merged and failed to sync (it is now of a past epoch): the refusal
  // is drawn from what is stored, and must not be answered before it is on
  // the disk.
  if (!processed.ok() && processed.error().kind() != CoreError::Kind::Storage) QTRY(settle(*client.connection));
  return processed;
}

bool merges_own_commit(const Client& client, const ProcessOutcome& outcome) {
  const auto* commit = std::get_if<ProcessOutcome::Commit>(&outcome.value);
  return commit && commit->sender == client.device;
}

CoreResult<ProcessOutcome> process_message(Client& client, const mls::MLSMessage& message) {
  const mls::Bytes& group_id = *QTRY(protocol_group_id(message));
  mls::Group* group = QTRY(group_for(client, group_id));

  auto processed_result = group->process_message(message);
  if (!processed_result.ok()) return Err{processing_error(std::move(processed_result).error())};
  mls::ProcessedMessage processed = std::move(processed_result).value();

  DeviceRef sender = QTRY(device_ref_from_credential(processed.credential));
  mls::Bytes change = std::move(processed.authenticated_data);
  const mls::MemberSender* member = processed.sender.as_member();

  switch (processed.kind) {
    case mls::MessageKind::application: {
      // The sender is who held the leaf in the epoch the message was sent
      // in, with the key it signed with then: a late message of an earlier
      // epoch is read by its own epoch's members, whoever holds the leaf now.
      if (!member || processed.signature_key.empty())
        return Err{CoreError::invalid_input("an application message from outside the group")};
      return ProcessOutcome{ProcessOutcome::Application{std::move(sender), std::move(processed.signature_key),
                                                        std::move(processed.application_data)}};
    }
    case mls::MessageKind::proposal:
    case mls::MessageKind::external_join_proposal: {
      if (!processed.proposal) return Err{CoreError::mls("a proposal message without its proposal")};
      // Kept whatever the other proposals are: whether it may join a list is
      // judged by the commit that carries it, so the order proposals arrive
      // in never decides whether a commit is taken. Only what a proposal is
      // on its own is judged here.
      if (const auto* add = std::get_if<mls::Add>(&processed.proposal->proposal.content))
        QTRY(check_leaf_lifetime(add->key_package.leaf_node));
      if (auto kept = group->store_pending_proposal(*processed.proposal); !kept.ok())
        return Err{CoreError::storage(std::move(kept).error().text)};
      return ProcessOutcome{ProcessOutcome::Proposal{std::move(sender)}};
    }
    case mls::MessageKind::staged_commit: {
      if (!processed.staged_commit) return Err{CoreError::mls("a commit message without its staged commit")};
      mls::StagedCommit& staged = *processed.staged_commit;
      QTRY(check_commit_identities(*group, staged, member != nullptr, member ? member->leaf_index : 0));
      auto [added, removed] = QTRY(commit_summary(*group, staged));
      const bool removes_self = staged.removes_self();
      if (auto merged = group->merge_staged_commit(std::move(staged)); !merged.ok())
        return Err{merge_error(std::move(merged).error())};
      if (removes_self) return ProcessOutcome{ProcessOutcome::Removed{std::move(sender)}};
      return ProcessOutcome{ProcessOutcome::Commit{std::move(sender), std::move(added), std::move(removed),
                                                   std::move(change), group->epoch()}};
    }
    case mls::MessageKind::own_pending_commit: {
      // This device's commit, handed back by the service before (or instead
      // of) its acceptance being recorded: merged as the acceptance would.
      std::vector<DeviceRef> added, removed;
      if (const mls::StagedCommit* pending = group->pending_commit())
        std::tie(added, removed) = QTRY(commit_summary(*group, *pending));
      if (auto merged = group->merge_pending_commit(); !merged.ok()) return Err{merge_error(std::move(merged).error())};
      return ProcessOutcome{ProcessOutcome::Commit{std::move(sender), std::move(added), std::move(removed),
                                                   std::move(change), group->epoch()}};
    }
    case mls::MessageKind::own_message:
      return ProcessOutcome{ProcessOutcome::Own{}};
  }
  return Err{CoreError::mls("a message of an unknown kind")};
}

}  // namespace quorin::core
