#include "lib/app.h"

namespace quorin::app {

void register_commands(ipc::CommandTable& table) {}

std::shared_ptr<link::Linker> make_linker() { return nullptr; }

std::shared_ptr<keychain::KeychainStore> make_keychain_store(KeychainKind) { return nullptr; }

std::shared_ptr<bridge::DeviceRegistry> make_device_registry(
    const std::filesystem::path&, std::shared_ptr<keychain::KeychainStore>) {
  return nullptr;
}

}  // namespace quorin::app
