// Processing one incoming message, and joining a group or a chat's group
// from a Welcome.
#include "core/join.h"
#include "core/process.h"
#include "devices/core_commands.h"
#include "devices/core_frame.h"
#include "devices/core_json.h"

namespace quorin::bridge {

// Processing goes through core::process_and_store with the Client. The outcome is answered as the
// object from process_outcome_json, with "kind" first.
ipc::Outcome core_process(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto message = QTRY(inv.args.bytes("message"));
  return on_device(
      *reg, name, [&](core::Client& c) { return core::process_and_store(c, message); },
      [](const core::ProcessOutcome& o) { return ipc::to_json_text(process_outcome_json(o)); });
}

// Answers the id of the joined group as base64, the same form core_encrypt uses for its
// ciphertext.
ipc::Outcome core_join(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto welcome = QTRY(inv.args.bytes("welcome"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.join(welcome); },
      [](const mls::Bytes& group_id) { return ipc::b64_response(group_id); });
}

ipc::Outcome core_join_chat(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  auto welcome = QTRY(inv.args.bytes("welcome"));
  // throughSeq is passed to join_chat unchanged. A successful join answers JSON null.
  auto through = QTRY(inv.args.u64("throughSeq"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.join_chat(chat_id, welcome, through); }, write_null);
}

ipc::Outcome core_rejoin_chat(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto chat_id = QTRY(inv.args.text("chatId"));
  auto welcome = QTRY(inv.args.bytes("welcome"));
  auto through = QTRY(inv.args.u64("throughSeq"));
  auto epoch = QTRY(inv.args.u64("epoch"));
  auto members = QTRY(inv.args.device_list("members"));
  // The server view is built from "epoch" and the checked member list before the lock. A member
  // with an empty id fails the command before the device is touched.
  const core::ServerView view{epoch, QTRY(checked_devices(std::move(members)))};
  return on_device(
      *reg, name, [&](core::Client& c) { return c.rejoin_chat(chat_id, welcome, through, view); }, write_null);
}

}  // namespace quorin::bridge
