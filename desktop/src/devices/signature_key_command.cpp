// core_signature_key: the open device's signature public key, the simplest
// command on an open device.
#include "devices/device_commands.h"
#include "devices/registry.h"

namespace quorin::bridge {

ipc::Outcome core_signature_key(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  return with_open_device(*reg, name, [](core::Client& client) -> ipc::Outcome {
    return ipc::b64_response(client.signer.public_key);
  });
}

}  // namespace quorin::bridge
