// Start-up pieces that the desktop program and the headless driver share: the
// registration of every command body and the constructors of the managed
// state that lives outside the shell. The shell adds its own state (ShellState,
// PendingUpdate, the host) itself.
#pragma once

#include <filesystem>
#include <memory>

#include "ipc/invoke.h"
#include "ipc/managed_state.h"

namespace quorin::app {

// Registers the body of every command built so far.
void register_commands(ipc::CommandTable& table);

// The link state, with its 300-second lifetime.
std::shared_ptr<link::Linker> make_linker();

enum class KeychainKind { System, Memory };
// The keychain store: the Secret Service, or an in-process store for tests.
std::shared_ptr<keychain::KeychainStore> make_keychain_store(KeychainKind kind);

// The registry of open devices over the devices folder of the application
// data folder `app_data` (see app_folders.h), sharing `keychain`.
std::shared_ptr<bridge::DeviceRegistry> make_device_registry(
    const std::filesystem::path& app_data, std::shared_ptr<keychain::KeychainStore> keychain);

}  // namespace quorin::app
