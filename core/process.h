// Processing one incoming group message into a ProcessOutcome. The MLS
// library verifies, decrypts and classifies; the core then applies its own
// identity rules before anything is merged: a leaf keeps the device it
// belongs to, an application message comes from a current member, and a
// commit adds no device that is already in the group. Proposals that pass the
// same rules are stored for a later commit; commits are merged at once.
#pragma once

#include "core/client.h"
#include "core/process_outcome.h"
#include "mls/group.h"

namespace quorin::core {

// The whole processing of one MLSMessage. Changes the group in the cache and
// in the device's MLS store (a stored proposal, a merged commit, advanced
// decryption state); a failure before a merge leaves epoch and membership as
// they were.
CoreResult<ProcessOutcome> process_message(Client& client, mls::ByteView message);
// The same for a message already decoded (and left as it is).
CoreResult<ProcessOutcome> process_message(Client& client, const mls::MLSMessage& message);

// process_message as an operation of its own, in one transaction: all of it
// is stored or nothing. Durable when it merged this device's own commit.
CoreResult<ProcessOutcome> process_and_store(Client& client, mls::ByteView message);

// Whether the outcome is this device's own pending commit, merged: a change
// that settles what the device itself sent.
bool merges_own_commit(const Client& client, const ProcessOutcome& outcome);

// The identity rules of a staged commit, checked against the group's tree
// before the merge.
CoreResult<Unit> check_commit_identities(const mls::Group& group, const mls::StagedCommit& commit,
                                         bool sender_is_member, uint32_t sender_leaf);

}  // namespace quorin::core
