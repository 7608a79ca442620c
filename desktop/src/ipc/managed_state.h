// The state objects the host keeps for the life of the process and hands to
// command bodies by type. Each object guards itself with its own mutex. A
// member is null until start-up puts it under management.
#pragma once

#include <memory>

namespace quorin {
namespace bridge { class DeviceRegistry; }
namespace keychain { class KeychainStore; }
namespace link { class Linker; }
namespace shell { class ShellState; class PendingUpdate; class Host; }
}  // namespace quorin

namespace quorin::ipc {

struct ManagedState {
  std::shared_ptr<link::Linker> linker;
  std::shared_ptr<shell::ShellState> shell;
  std::shared_ptr<shell::PendingUpdate> pending_update;
  std::shared_ptr<keychain::KeychainStore> keychain;
  std::shared_ptr<bridge::DeviceRegistry> devices;
  // The window/menu/tray host; null when the program runs headless.
  std::shared_ptr<shell::Host> host;
};

}  // namespace quorin::ipc
