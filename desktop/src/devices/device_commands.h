// The device commands: open a device by name (creating its database and key
// when absent), close it, delete it with its files and key.
#pragma once

#include "ipc/invoke.h"

namespace quorin::bridge {

ipc::Outcome core_open_device(ipc::Invocation& inv);
ipc::Outcome core_close_device(ipc::Invocation& inv);
ipc::Outcome core_delete_device(ipc::Invocation& inv);
// The device's signature public key as base64url.
ipc::Outcome core_signature_key(ipc::Invocation& inv);

void register_device_commands(ipc::CommandTable& table);

}  // namespace quorin::bridge
