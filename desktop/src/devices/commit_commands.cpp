// The commit commands: add and remove members, one combined commit with a
// change, and merging or discarding the pending commit.
#include "core/commit.h"
#include "devices/core_commands.h"
#include "devices/core_frame.h"
#include "devices/core_json.h"

namespace quorin::bridge {

namespace {

// Serializes a commit bundle to compact JSON text through commit_bundle_json. The bundle's
// "welcome" key is always present and holds null when the bundle has none. Add, remove and the
// combined commit all answer this way.
std::string write_bundle(const core::CommitBundle& b) { return ipc::to_json_text(commit_bundle_json(b)); }

}  // namespace

// Reads every argument before on_device takes the registry lock, so a missing or ill-typed
// argument fails without waiting on the lock. The key packages go to the core as the list of byte
// strings the caller gave.
ipc::Outcome core_add_members(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  auto key_packages = QTRY(inv.args.byte_list("keyPackages"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.add_members(group_id, key_packages); }, write_bundle);
}

ipc::Outcome core_remove_members(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  auto members = QTRY(inv.args.device_list("members"));
  // Validation of the device list happens before the lock: the first member with an empty user or
  // device id fails the command, and the device is never reached.
  auto devices = QTRY(checked_devices(std::move(members)));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.remove_members(group_id, devices); }, write_bundle);
}

// Arguments are read in this order, so when several are bad the first one in this order is the one
// reported. The removed list is checked only after "change" has been read.
ipc::Outcome core_commit_change(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  auto key_packages = QTRY(inv.args.byte_list("keyPackages"));
  auto removed = QTRY(inv.args.device_list("removed"));
  auto change = QTRY(inv.args.bytes("change"));
  auto devices = QTRY(checked_devices(std::move(removed)));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.commit_change(group_id, key_packages, devices, change); },
      write_bundle);
}

// Answers only the epoch of the returned summary, as a bare JSON number, for example 7 rather than
// an object.
ipc::Outcome core_merge_pending_commit(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.merge_pending_commit(group_id); },
      [](const core::CommitSummary& s) { return ipc::to_json_text(s.epoch); });
}

// The core returns nothing here, so write_null answers JSON null on success.
ipc::Outcome core_discard_pending_commit(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.discard_pending_commit(group_id); }, write_null);
}

}  // namespace quorin::bridge
