#include "lib/app.h"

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
}

std::shared_ptr<link::Linker> make_linker() {
  return std::make_shared<link::Linker>(link::kLinkLifetime, link::make_software_crypto_provider(),
                                        std::make_shared<link::UptimeClock>());
}

std::shared_ptr<keychain::KeychainStore> make_keychain_store(KeychainKind) { return nullptr; }

std::shared_ptr<bridge::DeviceRegistry> make_device_registry(
    const std::filesystem::path&, std::shared_ptr<keychain::KeychainStore>) {
  return nullptr;
}

}  // namespace quorin::app
