#include "core/history.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "core/commit.h"
#include "core/mls_message.h"
#include "core/process.h"
#include "core/transaction.h"

namespace quorin::core {

namespace {

CoreError storage_error(mls::DbError e) { return CoreError::storage(std::move(e.text)); }

CoreError seq_out_of_range() { return CoreError::invalid_input("sequence number out of range"); }

mls::ByteView text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

mls::Bytes to_bytes(std::string_view s) { return mls::Bytes(s.begin(), s.end()); }

constexpr const char* kInsertEntry =
    "INSERT INTO quorin_history\n"
    "(chat_id, seq, kind, sender_user_id, sender_device_id, sent_at_ms, body,\n"
    "sender_signature_key, sealed)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr const char* kEnsureChat =
    "INSERT INTO quorin_chat (chat_id, handled_through) VALUES (?1, 0)\n"
    "ON CONFLICT (chat_id) DO NOTHING";

constexpr const char* kRaiseWatermark =
    "INSERT INTO quorin_chat (chat_id, handled_through) VALUES (?1, ?2)\n"
    "ON CONFLICT (chat_id) DO UPDATE\n"
    "SET handled_through = max(handled_through, excluded.handled_through)";

// The run of stored numbers that follows the watermark, and the watermark
// moved to its end; entries above a gap wait until the gap is filled.
constexpr const char* kAdvance =
    "WITH RECURSIVE run(seq) AS (\n"
    "  SELECT handled_through FROM quorin_chat WHERE chat_id = ?1\n"
    "  UNION ALL\n"
    "  SELECT h.seq FROM quorin_history h JOIN run ON h.seq = run.seq + 1\n"
    "  WHERE h.chat_id = ?1\n"
    ")\n"
    "UPDATE quorin_chat SET handled_through = (SELECT max(seq) FROM run)\n"
    "WHERE chat_id = ?1";

constexpr const char* kWatermark = "SELECT handled_through FROM quorin_chat WHERE chat_id = ?1";
constexpr const char* kContains = "SELECT 1 FROM quorin_history WHERE chat_id = ?1 AND seq = ?2";

constexpr const char* kSavepoint = "SAVEPOINT receive_message";
constexpr const char* kRelease = "RELEASE receive_message";

constexpr const char* kPage =
    "SELECT seq, kind, sender_user_id, sender_device_id, sent_at_ms, body,\n"
    "sender_signature_key, sealed\n"
    "FROM quorin_history\n"
    "WHERE chat_id = ?1 AND seq < ?2 AND kind <> 'skipped'\n"
    "ORDER BY seq DESC LIMIT ?3";

std::string_view storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "null";
  }
}

// The row's column `col` must hold `want` (or NULL where `nullable`).
CoreResult<Unit> expect_type(const mls::Statement& row, int col, std::string_view name, int want,
                             bool nullable = false) {
  const int found = row.column_type(col);
  if (found == want || (nullable && found == SQLITE_NULL)) return Unit{};
  return Err{CoreError::storage(fmt::format("column {} holds {} where {} was expected", name, storage_type_name(found),
                                            storage_type_name(want)))};
}

CoreResult<std::optional<std::string>> opt_text_column(const mls::Statement& row, int col, std::string_view name) {
  QTRY(expect_type(row, col, name, SQLITE_TEXT, true));
  if (row.column_is_null(col)) return std::optional<std::string>();
  return std::optional<std::string>(row.column_text(col));
}

HistoryEntry commit_entry(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms, const DeviceRef& sender,
                          uint64_t epoch, const std::vector<DeviceRef>& added, const std::vector<DeviceRef>& removed,
                          mls::ByteView change) {
  return HistoryEntry{std::string(chat_id),
                      seq,
                      EntryKind::Commit,
                      sender.user_id,
                      sender.device_id,
                      sent_at_ms,
                      commit_entry_body(epoch, added, removed, change),
                      std::nullopt,
                      false};
}

// The entry of a delivered message that was not taken: the error's display
// text, no sender.
HistoryEntry undecryptable_entry(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms, std::string_view why) {
  HistoryEntry e;
  e.chat_id = std::string(chat_id);
  e.seq = seq;
  e.kind = EntryKind::Undecryptable;
  e.sent_at_ms = sent_at_ms;
  e.body = to_bytes(why);
  return e;
}

// Runs a statement without parameters or rows from the connection's cache.
mls::DbResult<Unit> run_cached(mls::Connection& conn, const char* sql) {
  auto st = QTRY(conn.cached(sql));
  return st.run();
}

// The part of receiving that looks at the message: decode it, keep it only when
// it is a group message of this chat's group, and process it as decoded.
CoreResult<ProcessOutcome> take_message(Client& client, std::string_view chat_id, mls::ByteView message) {
  const mls::MLSMessage decoded = QTRY(parse_mls_message(message));
  const mls::Bytes& group_id = *QTRY(protocol_group_id(decoded));
  if (!std::ranges::equal(group_id, text_bytes(chat_id)))
    return Err{CoreError::invalid_input("the message belongs to another chat")};
  return process_message(client, decoded);
}

}  // namespace

CoreResult<uint64_t> handled_through(Client& client, std::string_view chat_id) {
  auto st = QTRY_MAP(client.connection->cached(kWatermark), storage_error);
  QTRY_MAP(st.bind_text(1, chat_id), storage_error);
  if (!QTRY_MAP(st.step(), storage_error)) return uint64_t{0};
  return static_cast<uint64_t>(st.column_int64(0));
}

CoreResult<bool> history_contains(Client& client, std::string_view chat_id, uint64_t seq) {
  if (seq > kMaxSeq) return Err{seq_out_of_range()};
  auto st = QTRY_MAP(client.connection->cached(kContains), storage_error);
  QTRY_MAP(st.bind_text(1, chat_id), storage_error);
  QTRY_MAP(st.bind_int64(2, static_cast<int64_t>(seq)), storage_error);
  return QTRY_MAP(st.step(), storage_error);
}

CoreResult<Unit> advance_handled_through(Client& client, std::string_view chat_id) {
  auto st = QTRY_MAP(client.connection->cached(kAdvance), storage_error);
  QTRY_MAP(st.bind_text(1, chat_id), storage_error);
  QTRY_MAP(st.run(), storage_error);
  return Unit{};
}

CoreResult<Unit> raise_handled_through(Client& client, std::string_view chat_id, uint64_t through) {
  if (through > kMaxSeq) return Err{seq_out_of_range()};
  auto st = QTRY_MAP(client.connection->cached(kRaiseWatermark), storage_error);
  QTRY_MAP(st.bind_text(1, chat_id), storage_error);
  QTRY_MAP(st.bind_int64(2, static_cast<int64_t>(through)), storage_error);
  QTRY_MAP(st.run(), storage_error);
  return Unit{};
}

CoreResult<Unit> insert_history_entry(Client& client, const HistoryEntry& e) {
  if (e.seq > kMaxSeq) return Err{seq_out_of_range()};
  mls::Connection& conn = *client.connection;
  {
    auto st = QTRY_MAP(conn.cached(kInsertEntry), storage_error);
    QTRY_MAP(st.bind_text(1, e.chat_id), storage_error);
    QTRY_MAP(st.bind_int64(2, static_cast<int64_t>(e.seq)), storage_error);
    QTRY_MAP(st.bind_text(3, entry_kind_text(e.kind)), storage_error);
    QTRY_MAP(e.sender_user_id ? st.bind_text(4, *e.sender_user_id) : st.bind_null(4), storage_error);
    QTRY_MAP(e.sender_device_id ? st.bind_text(5, *e.sender_device_id) : st.bind_null(5), storage_error);
    QTRY_MAP(st.bind_int64(6, e.sent_at_ms), storage_error);
    QTRY_MAP(st.bind_blob(7, e.body), storage_error);
    QTRY_MAP(e.sender_signature_key ? st.bind_blob(8, *e.sender_signature_key) : st.bind_null(8), storage_error);
    QTRY_MAP(st.bind_int64(9, e.sealed ? 1 : 0), storage_error);
    QTRY_MAP(st.run(), storage_error);
  }
  {
    auto st = QTRY_MAP(conn.cached(kEnsureChat), storage_error);
    QTRY_MAP(st.bind_text(1, e.chat_id), storage_error);
    QTRY_MAP(st.run(), storage_error);
  }
  return advance_handled_through(client, e.chat_id);
}

mls::Bytes commit_entry_body(uint64_t epoch, const std::vector<DeviceRef>& added, const std::vector<DeviceRef>& removed,
                             mls::ByteView change) {
  nlohmann::ordered_json body;
  body["epoch"] = epoch;
  body["added"] = nlohmann::ordered_json::array();
  for (const auto& d : added) body["added"].push_back(d.to_json());
  body["removed"] = nlohmann::ordered_json::array();
  for (const auto& d : removed) body["removed"].push_back(d.to_json());
  if (!change.empty()) {
    auto text = utf8_text({reinterpret_cast<const char*>(change.data()), change.size()});
    if (text.ok()) body["change"] = std::move(text).value();
  }
  return to_bytes(body.dump());
}

HistoryEntry outcome_entry(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms, ProcessOutcome outcome) {
  auto with_sender = [&](EntryKind kind, const DeviceRef& sender) {
    return HistoryEntry{std::string(chat_id), seq, kind,         sender.user_id, sender.device_id,
                        sent_at_ms,           {},  std::nullopt, false};
  };
  return std::visit(
      [&](auto&& o) -> HistoryEntry {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ProcessOutcome::Application>) {
          HistoryEntry e = with_sender(EntryKind::Message, o.sender);
          e.body = std::move(o.plaintext);
          e.sender_signature_key = std::move(o.sender_signature_key);
          return e;
        } else if constexpr (std::is_same_v<T, ProcessOutcome::Commit>) {
          return commit_entry(chat_id, seq, sent_at_ms, o.sender, o.epoch, o.added, o.removed, o.change);
        } else if constexpr (std::is_same_v<T, ProcessOutcome::Removed>) {
          return with_sender(EntryKind::Removed, o.sender);
        } else if constexpr (std::is_same_v<T, ProcessOutcome::Proposal>) {
          return with_sender(EntryKind::Skipped, o.sender);
        } else {
          return undecryptable_entry(chat_id, seq, sent_at_ms, kOwnMessageNotice);
        }
      },
      std::move(outcome.value));
}

CoreResult<bool> record_entry(Client& client, const HistoryEntry& entry, Durability durability) {
  if (entry.sender_signature_key) return Err{CoreError::invalid_input("only MLS records a signing key")};
  if (entry.kind == EntryKind::Undecryptable || entry.kind == EntryKind::Commit || entry.kind == EntryKind::Removed)
    return Err{CoreError::invalid_input(fmt::format("{} entries come only from MLS", entry_kind_text(entry.kind)))};
  if (QTRY(history_contains(client, entry.chat_id, entry.seq))) {
    // An earlier call may have stored the entry and failed at its sync:
    // the answer that it is there must be on the disk too.
    if (durability == Durability::synced) QTRY(settle(*client.connection));
    return false;
  }
  auto tx = QTRY(WriteTransaction::begin(client, durability));
  QTRY(insert_history_entry(client, entry));
  QTRY(tx.commit());
  return true;
}

CoreResult<HistoryEntry> history_entry_from_row(const mls::Statement& row, std::string_view chat_id) {
  HistoryEntry e;
  e.chat_id = std::string(chat_id);
  QTRY(expect_type(row, 0, "seq", SQLITE_INTEGER));
  const int64_t seq = row.column_int64(0);
  if (seq < 0) return Err{CoreError::storage(fmt::format("column seq holds the negative number {}", seq))};
  e.seq = static_cast<uint64_t>(seq);
  QTRY(expect_type(row, 1, "kind", SQLITE_TEXT));
  e.kind = QTRY(parse_entry_kind(row.column_text(1)));
  e.sender_user_id = QTRY(opt_text_column(row, 2, "sender_user_id"));
  e.sender_device_id = QTRY(opt_text_column(row, 3, "sender_device_id"));
  QTRY(expect_type(row, 4, "sent_at_ms", SQLITE_INTEGER));
  e.sent_at_ms = row.column_int64(4);
  QTRY(expect_type(row, 5, "body", SQLITE_BLOB));
  e.body = row.column_blob(5);
  QTRY(expect_type(row, 6, "sender_signature_key", SQLITE_BLOB, true));
  if (!row.column_is_null(6)) e.sender_signature_key = row.column_blob(6);
  QTRY(expect_type(row, 7, "sealed", SQLITE_INTEGER));
  e.sealed = row.column_int64(7) != 0;
  return e;
}

CoreResult<std::optional<HistoryEntry>> Client::receive(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms,
                                                        mls::ByteView message, bool sealed) {
  using Handled = std::optional<HistoryEntry>;
  if (seq <= QTRY(handled_through(*this, chat_id)) || QTRY(history_contains(*this, chat_id, seq))) {
    // An earlier receive may have merged this device's own commit here and
    // failed at its sync: "handled" must not be answered from what the disk
    // may not hold.
    QTRY(settle(*connection));
    return Handled();
  }

  // What the service gives back can be had again: the next checkpoint is
  // soon enough, unless the message settles this device's own commit.
  auto tx = QTRY(WriteTransaction::begin(*this, Durability::normal));
  // A savepoint around the processing: when it fails, whatever it wrote goes
  // before the undecryptable entry is stored, and the groups it may have
  // touched in memory go with it.
  QTRY_MAP(run_cached(*connection, kSavepoint), storage_error);
  auto outcome = take_message(*this, chat_id, message);
  HistoryEntry entry;
  if (outcome.ok()) {
    QTRY_MAP(run_cached(*connection, kRelease), storage_error);
    if (merges_own_commit(*this, *outcome)) tx.make_durable();
    entry = outcome_entry(chat_id, seq, sent_at_ms, std::move(outcome).value());
  } else {
    CoreError e = std::move(outcome).error();
    // Nothing is stored and the watermark stays: the message is offered again.
    if (e.kind() == CoreError::Kind::UnknownGroup || e.kind() == CoreError::Kind::Storage) return Err{std::move(e)};
    QTRY_MAP(connection->exec("ROLLBACK TO receive_message; RELEASE receive_message"), storage_error);
    groups.clear();
    entry = undecryptable_entry(chat_id, seq, sent_at_ms, core_error_message(e));
  }
  entry.sealed = sealed;
  QTRY(insert_history_entry(*this, entry));
  QTRY(tx.commit());
  return Handled(std::move(entry));
}

CoreResult<HistoryEntry> Client::commit_accepted(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms) {
  // Settles what this device sent: on the disk before it answers.
  auto tx = QTRY(WriteTransaction::begin(*this, Durability::synced));
  const CommitSummary s = QTRY(quorin::core::merge_pending_commit(*this, text_bytes(chat_id)));
  HistoryEntry entry = commit_entry(chat_id, seq, sent_at_ms, s.sender, s.epoch, s.added, s.removed, s.change);
  // A failure here also undoes the merge: the commit stays pending.
  QTRY(insert_history_entry(*this, entry));
  QTRY(tx.commit());
  return entry;
}

CoreResult<bool> Client::record_sent(std::string_view chat_id, uint64_t seq, int64_t sent_at_ms, mls::ByteView body) {
  // The web side forgets a message once it is recorded as sent, and this
  // device cannot decrypt its own messages: it must be on the disk.
  return record_entry(*this,
                      HistoryEntry{std::string(chat_id), seq, EntryKind::Message, device.user_id, device.device_id,
                                   sent_at_ms, mls::Bytes(body.begin(), body.end()), std::nullopt, false},
                      Durability::synced);
}

CoreResult<bool> Client::record(std::string_view chat_id, uint64_t seq, EntryKind kind,
                                std::optional<std::string> sender_user_id, std::optional<std::string> sender_device_id,
                                int64_t sent_at_ms, mls::ByteView body) {
  // An entry of this kind stands for a number the service gave out: lost
  // with a power cut, it comes again after the watermark.
  return record_entry(*this,
                      HistoryEntry{std::string(chat_id), seq, kind, std::move(sender_user_id),
                                   std::move(sender_device_id), sent_at_ms, mls::Bytes(body.begin(), body.end()),
                                   std::nullopt, false},
                      Durability::normal);
}

CoreResult<std::vector<HistoryEntry>> Client::history(std::string_view chat_id, std::optional<uint64_t> before,
                                                      uint32_t limit) {
  const uint64_t bound = before.value_or(kMaxSeq);
  if (bound > kMaxSeq) return Err{seq_out_of_range()};
  // The page query is prepared once per open device and kept in the
  // connection's statement cache.
  auto st = QTRY_MAP(connection->cached(kPage), storage_error);
  QTRY_MAP(st.bind_text(1, chat_id), storage_error);
  QTRY_MAP(st.bind_int64(2, static_cast<int64_t>(bound)), storage_error);
  QTRY_MAP(st.bind_int64(3, limit), storage_error);
  std::vector<HistoryEntry> page;
  while (QTRY_MAP(st.step(), storage_error)) page.push_back(QTRY(history_entry_from_row(st, chat_id)));
  return page;
}

}  // namespace quorin::core
