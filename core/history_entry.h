// One entry of a chat's history and the kinds an entry can have. An entry
// stands for one sequence number that the service gave a message of a chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "mls/bytes.h"

namespace quorin::core {

// The kind of an entry; the order is fixed, the texts are what the table and
// the JSON hold (compared exactly).
enum class EntryKind {
  Message = 0,        // "message": an application message, sent or received
  Undecryptable = 1,  // "undecryptable": why a delivered message was not taken
  Commit = 2,         // "commit": a merged commit, its body a CommitEntryBody
  Removed = 3,        // "removed": the commit that removed this device
  Notice = 4,         // "notice": recorded by the app
  Skipped = 5,        // "skipped": takes up a number, never shown
};

std::string_view entry_kind_text(EntryKind kind);
// The kind whose text `text` is exactly; else InvalidInput "unknown entry kind {}".
CoreResult<EntryKind> parse_entry_kind(std::string_view text);

// The largest sequence number a history can hold (SQLite's integers are signed).
inline constexpr uint64_t kMaxSeq = 0x7FFF'FFFF'FFFF'FFFFull;

struct HistoryEntry {
  std::string chat_id;
  uint64_t seq = 0;
  EntryKind kind = EntryKind::Message;
  // Both present or both absent in every entry the core makes; a recorded
  // entry carries what its caller gave.
  std::optional<std::string> sender_user_id;
  std::optional<std::string> sender_device_id;
  int64_t sent_at_ms = 0;
  mls::Bytes body;
  // Only on entries made from an MLS application message.
  std::optional<mls::Bytes> sender_signature_key;
  bool sealed = false;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

}  // namespace quorin::core
