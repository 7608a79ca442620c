// The group commands: create a group, make a key package, encrypt, ask about
// a group, export a secret.
#include "core/group.h"
#include "devices/core_commands.h"
#include "devices/core_frame.h"
#include "devices/core_json.h"

namespace quorin::bridge {

namespace {

// check_exporter_label compares against this text exactly. A label differing only in case or by a
// trailing space is refused.
constexpr std::string_view kDeliveryTokenLabel = "quorin delivery token v1";

std::string write_b64(const mls::Bytes& bytes) { return ipc::b64_response(bytes); }
// Encodes the secret's bytes through its view into the same base64 answer form write_b64 uses.
std::string write_secret(const mls::SecretBytes& secret) { return ipc::b64_response(secret.view()); }

// The commands whose only arguments are the device and a group id.
template <typename Op, typename Write>
ipc::Outcome on_group(ipc::Invocation& inv, Op&& op, Write&& write) {
  // Reads "name" and then "groupId" before any lock. The op is called with the device's Client and
  // the group id bytes.
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  return on_device(
      *reg, name, [&](core::Client& c) { return op(c, group_id); }, write);
}

// Both exports: the label is checked before the registry is locked.
template <typename Op>
ipc::Outcome on_export(ipc::Invocation& inv, Op&& op) {
  // All six arguments are read before the label check, so a missing argument is reported ahead of
  // a disallowed label. A disallowed label fails before the registry is locked, and "length" is
  // passed to the core unchanged.
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  auto label = QTRY(inv.args.text("label"));
  auto context = QTRY(inv.args.bytes("context"));
  auto length = QTRY(inv.args.u32("length"));
  QTRY(check_exporter_label(label));
  return on_device(
      *reg, name, [&](core::Client& c) { return op(c, group_id, label, context, length); }, write_secret);
}

}  // namespace

Result<Unit, ipc::DesktopError> check_exporter_label(std::string_view label) {
  // Only the one constant label passes; every other label, including an empty one, yields
  // InvalidInput.
  if (label != kDeliveryTokenLabel) return Err{ipc::DesktopError::invalid_input("this exporter label is not allowed")};
  return Unit{};
}

// Group creation gives nothing back, so success answers JSON null.
ipc::Outcome core_create_group(ipc::Invocation& inv) {
  return on_group(
      inv, [](core::Client& c, const mls::Bytes& id) { return c.create_group(id); }, write_null);
}

// Needs only the device name. The lambda captures nothing, and the key package bytes come back
// base64-encoded.
ipc::Outcome core_key_package(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  return on_device(
      *reg, name, [](core::Client& c) { return c.key_package(); }, write_b64);
}

// The ciphertext the core returns is answered in base64, the same form as a key package.
ipc::Outcome core_encrypt(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto group_id = QTRY(inv.args.bytes("groupId"));
  auto plaintext = QTRY(inv.args.bytes("plaintext"));
  return on_device(
      *reg, name, [&](core::Client& c) { return c.encrypt(group_id, plaintext); }, write_b64);
}

// Answers the epoch as a bare JSON number.
ipc::Outcome core_epoch(ipc::Invocation& inv) {
  return on_group(
      inv, [](core::Client& c, const mls::Bytes& id) { return c.epoch(id); },
      [](uint64_t epoch) { return ipc::to_json_text(epoch); });
}

// Answers JSON true or false.
ipc::Outcome core_is_active(ipc::Invocation& inv) {
  return on_group(
      inv, [](core::Client& c, const mls::Bytes& id) { return c.is_active(id); },
      [](bool active) { return ipc::to_json_text(active); });
}

ipc::Outcome core_members(ipc::Invocation& inv) {
  return on_group(
      inv, [](core::Client& c, const mls::Bytes& id) { return c.members(id); },
      [](const std::vector<core::DeviceRef>& m) { return ipc::to_json_text(device_list_json(m)); });
}

// Each key becomes {"device","signatureKey"}, in the order the core returns them. A group with no
// keys answers [].
ipc::Outcome core_member_keys(ipc::Invocation& inv) {
  return on_group(
      inv, [](core::Client& c, const mls::Bytes& id) { return c.member_keys(id); },
      [](const std::vector<core::MemberKey>& keys) {
        Json out = Json::array();
        for (const auto& k : keys) out.push_back(member_key_json(k));
        return ipc::to_json_text(out);
      });
}

ipc::Outcome core_export_secret(ipc::Invocation& inv) {
  return on_export(inv, [](core::Client& c, const mls::Bytes& id, const std::string& label, const mls::Bytes& context,
                           uint32_t length) { return c.export_secret(id, label, context, length); });
}

// Identical to core_export_secret, with the same arguments and the same label rule, except that it
// calls Client::export_pending_secret.
ipc::Outcome core_export_pending_secret(ipc::Invocation& inv) {
  return on_export(inv, [](core::Client& c, const mls::Bytes& id, const std::string& label, const mls::Bytes& context,
                           uint32_t length) { return c.export_pending_secret(id, label, context, length); });
}

}  // namespace quorin::bridge
