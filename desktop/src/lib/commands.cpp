/*
 * Builds the start-up pieces shared by the desktop program and the headless driver. It fills the
 * command table with the link, device, core and keychain command bodies, and it constructs the
 * linker, the keychain store and the device registry. The registry keeps the keychain store it is
 * handed, so passing one store both to it and to the managed state keeps device keys and keychain
 * commands on the same store.
 */
#include "lib/app.h"

#include "devices/core_commands.h"
#include "devices/device_commands.h"
#include "devices/registry.h"
#include "keychain/commands.h"
#include "keychain/memory_store.h"
#include "keychain/secret_service_store.h"
#include "lib/app_folders.h"
#include "link/clock.h"
#include "link/commands.h"
#include "link/crypto_provider.h"
#include "link/linker.h"

namespace quorin::app {

void register_commands(ipc::CommandTable& table) {
  table.add("link_begin", link::link_begin);
  table.add("link_code_url", link::link_code_url);
  table.add("link_complete", link::link_complete);
  table.add("link_cancel", link::link_cancel);
  bridge::register_device_commands(table);
  bridge::register_core_commands(table);
  keychain::register_keychain_commands(table);
}

std::shared_ptr<link::Linker> make_linker() {
  return std::make_shared<link::Linker>(link::kLinkLifetime, link::make_software_crypto_provider(),
                                        std::make_shared<link::UptimeClock>());
}

std::shared_ptr<keychain::KeychainStore> make_keychain_store(KeychainKind kind) {
  // Any kind other than Memory, which here means System, gets the Secret Service store with its
  // default 10-second timeout.
  if (kind == KeychainKind::Memory) return std::make_shared<keychain::MemoryKeychainStore>();
  return std::make_shared<keychain::SecretServiceStore>();
}

std::shared_ptr<bridge::DeviceRegistry> make_device_registry(
    const std::filesystem::path& app_data, std::shared_ptr<keychain::KeychainStore> keychain) {
  return std::make_shared<bridge::DeviceRegistry>(devices_folder(app_data), std::move(keychain));
}

}  // namespace quorin::app
