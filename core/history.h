// The chat history store: one entry per sequence number that the service gave
// a chat's message, and per chat a watermark, handled_through, up to which
// the chat needs nothing more from the service.
//
// Every sequence number up to the watermark has an entry, except those at or
// below a value that joining a chat set. The watermark only goes up.
//
// An MLS change and the entry that records it are written in one
// WriteTransaction on the device's connection, which the MLS storage shares;
// every rollback also empties the device's group cache, so no group in memory
// keeps a change that the database no longer has. The reads that decide
// whether to do anything run before the transaction begins. What settles this
// device's own sending (an accepted or handed-back own commit, a message
// recorded as sent) is on the disk before it answers; what the service gives
// back waits for the next checkpoint.
//
// Everything here runs under the device registry's lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/client.h"
#include "core/commit_bundle.h"
#include "core/history_entry.h"
#include "core/process_outcome.h"
#include "core/transaction.h"

namespace quorin::core {

// The chat's watermark; 0 for a chat without a row.
CoreResult<uint64_t> handled_through(Client& client, std::string_view chat_id);

// Whether the chat has an entry for `seq`. A number above kMaxSeq fails with
// "sequence number out of range".
CoreResult<bool> history_contains(Client& client, std::string_view chat_id, uint64_t seq);

// Writes the entry, gives the chat a row (at 0) when it has none, and
// advances the watermark. Opens no transaction: the caller has one open.
CoreResult<Unit> insert_history_entry(Client& client, const HistoryEntry& entry);

// Moves the watermark over the run of stored sequence numbers that directly
// follows it. Nothing happens for a chat without a row.
CoreResult<Unit> advance_handled_through(Client& client, std::string_view chat_id);

// Raises the watermark to at least `through` (a chat without a row gets one
// there). For joining a chat, inside the caller's transaction.
CoreResult<Unit> raise_handled_through(Client& client, std::string_view chat_id, uint64_t through);

// The body of a commit entry: {"epoch":..,"added":[..],"removed":[..]} and a
// "change" member only when the change is non-empty UTF-8.
mls::Bytes commit_entry_body(uint64_t epoch, const std::vector<DeviceRef>& added, const std::vector<DeviceRef>& removed,
                             mls::ByteView change);

// The notice that stands for this device's own message handed back before it
// was recorded.
inline constexpr std::string_view kOwnMessageNotice = "sent from this device, but not recorded before the app stopped";

// The entry for a processing outcome (sealed false); consumes the outcome.
HistoryEntry outcome_entry(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms, ProcessOutcome outcome);

// Stores an entry that does not come from MLS; false when the chat already
// has an entry for its sequence number (which is left as it is).
CoreResult<bool> record_entry(Client& client, const HistoryEntry& entry, Durability durability);

// One row of the page query as an entry of chat `chat_id`.
CoreResult<HistoryEntry> history_entry_from_row(const mls::Statement& row, std::string_view chat_id);

}  // namespace quorin::core
