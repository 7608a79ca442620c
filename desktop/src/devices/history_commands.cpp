// The chat history commands: hand over a delivered message, record an
// accepted own commit, a sent message or another entry, read a page, read
// the watermark.
#include "core/history.h"
#include "devices/core_commands.h"
#include "devices/core_frame.h"
#include "devices/core_json.h"

namespace quorin::bridge {

namespace {

// Serializes one history entry as the nine-member object from history_entry_json.
std::string write_entry(const core::HistoryEntry& e) { return ipc::to_json_text(history_entry_json(e)); }
// Answers the core's boolean as JSON true or false.
std::string write_bool(bool stored) { return ipc::to_json_text(stored); }

}  // namespace

// All seven arguments, including the "sealed" flag, are read before the lock. When the core
// returns an empty optional the answer is JSON null; otherwise it is the stored entry's object.
ipc::Outcome core_receive(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  auto seq = QTRY(inv.args.u64("seq"));
  // sentAtMs is read as a signed 64-bit value while seq is unsigned. Both are passed to the core
  // unchanged.
  auto sent_at_ms = QTRY(inv.args.i64("sentAtMs"));
  auto message = QTRY(inv.args.bytes("message"));
  auto sealed = QTRY(inv.args.boolean("sealed"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.receive(chat_id, seq, sent_at_ms, message, sealed); },
      [](const std::optional<core::HistoryEntry>& e) { return e ? write_entry(*e) : ipc::null_answer(); });
}

// Unlike core_receive, the core here always yields an entry on success, so the answer is never
// null.
ipc::Outcome core_commit_accepted(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  auto seq = QTRY(inv.args.u64("seq"));
  auto sent_at_ms = QTRY(inv.args.i64("sentAtMs"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.commit_accepted(chat_id, seq, sent_at_ms); }, write_entry);
}

// The answer is the core's boolean result, passed straight through write_bool.
ipc::Outcome core_record_sent(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  auto seq = QTRY(inv.args.u64("seq"));
  auto sent_at_ms = QTRY(inv.args.i64("sentAtMs"));
  auto body = QTRY(inv.args.bytes("body"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.record_sent(chat_id, seq, sent_at_ms, body); }, write_bool);
}

// Both sender ids are optional text, so a caller may omit them. They are moved into the core call,
// which is safe because with_open_device runs the lambda once.
ipc::Outcome core_record(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  auto seq = QTRY(inv.args.u64("seq"));
  auto kind_text = QTRY(inv.args.text("kind"));
  auto sender_user_id = QTRY(inv.args.opt_text("senderUserId"));
  auto sender_device_id = QTRY(inv.args.opt_text("senderDeviceId"));
  auto sent_at_ms = QTRY(inv.args.i64("sentAtMs"));
  auto body = QTRY(inv.args.bytes("body"));
  // The kind text is parsed after every argument has been read but before the lock. An unknown
  // kind therefore fails without reaching the device.
  const core::EntryKind kind = QTRY(core::parse_entry_kind(kind_text));
  return on_device(
      *reg, name,
      [&](core::Client& c) {
        return c.record(chat_id, seq, kind, std::move(sender_user_id), std::move(sender_device_id), sent_at_ms, body);
      },
      write_bool);
}

// A missing "beforeSeq" reaches the core as an empty optional. "limit" is passed unchanged, and
// the page is answered as an array in the core's order, [] when empty.
ipc::Outcome core_history(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  auto before = QTRY(inv.args.opt_u64("beforeSeq"));
  auto limit = QTRY(inv.args.u32("limit"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.history(chat_id, before, limit); },
      [](const std::vector<core::HistoryEntry>& page) {
        Json out = Json::array();
        for (const auto& e : page) out.push_back(history_entry_json(e));
        return ipc::to_json_text(out);
      });
}

// The watermark comes from the free function core::handled_through rather than a Client method. It
// is answered as a bare JSON number.
ipc::Outcome core_handled_through(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  return on_device(
      *reg, name, [&](core::Client& c) { return core::handled_through(c, chat_id); },
      [](uint64_t through) { return ipc::to_json_text(through); });
}

}  // namespace quorin::bridge
