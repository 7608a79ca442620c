// DeviceRegistry: the devices this process has open, by name. A device name
// picks one encrypted database in the devices folder (N.db with its -wal and
// -shm companions) and one database key in the keychain (account
// "device-database." + N). The registry owns each open device's Client.
//
// One mutex guards the map, and every core_ command holds it for its whole
// body, so device-core work never runs concurrently. `with_open_device` is
// the frame that every command on an open device goes through.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/client.h"
#include "ipc/desktop_error.h"
#include "ipc/invoke.h"
#include "keychain/keychain_store.h"
#include "mls/bytes.h"

namespace quorin::bridge {

class DeviceRegistry {
 public:
  DeviceRegistry(std::filesystem::path devices_dir, std::shared_ptr<keychain::KeychainStore> keychain)
      : devices_dir_(std::move(devices_dir)), keychain_(std::move(keychain)) {}

  const std::filesystem::path& devices_dir() const { return devices_dir_; }
  const std::shared_ptr<keychain::KeychainStore>& keychain() const { return keychain_; }

  // The map of open devices, reachable only while the registry's mutex is
  // held (for as long as this object lives).
  class Locked {
   public:
    explicit Locked(DeviceRegistry& reg) : lock_(reg.mu_), reg_(reg) {}
    // The open Client under `name` (compared byte for byte), or null.
    core::Client* lookup_device(std::string_view name);
    // Puts a Client under `name`, which must not be open.
    core::Client& insert(std::string name, core::Client client);
    // Takes `name` out of the map and releases its Client; false when it was
    // not open.
    bool remove(std::string_view name);
    size_t open_count() const { return reg_.open_.size(); }

   private:
    std::unique_lock<std::mutex> lock_;
    DeviceRegistry& reg_;
  };
  Locked lock() { return Locked(*this); }

 private:
  const std::filesystem::path devices_dir_;
  const std::shared_ptr<keychain::KeychainStore> keychain_;
  std::mutex mu_;
  // Guarded by mu_. Held through unique_ptr so that a Client stays where it
  // is while the map changes.
  std::map<std::string, std::unique_ptr<core::Client>, std::less<>> open_;
};

// The name rule: 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'.
// Failure: InvalidInput "a device name is 1 to 64 letters, digits, '-' or '_'".
Result<Unit, ipc::DesktopError> check_device_name(std::string_view name);
// The devices folder joined with name + ".db", for a name that passes the rule.
Result<std::filesystem::path, ipc::DesktopError> device_db_path(const DeviceRegistry& reg, std::string_view name);
// The keychain entry of the device's database key.
Result<keychain::KeychainEntry, ipc::DesktopError> device_key_entry(const DeviceRegistry& reg,
                                                                    std::string_view name);
// 32 bytes from the system random source. Failure: InvalidInput
// "no randomness for the key: {}".
Result<mls::SecretBytes, ipc::DesktopError> new_database_key();
// Writes `key` as the data of the device's keychain entry.
Result<Unit, ipc::DesktopError> store_database_key(const DeviceRegistry& reg, std::string_view name,
                                                   const mls::SecretBytes& key);
// The path as UTF-8 text. Failure: InvalidInput "the app data folder is not
// valid UTF-8".
Result<std::string, ipc::DesktopError> app_data_utf8(const std::filesystem::path& path);

// The registry of the managed state.
Result<DeviceRegistry*, ipc::DesktopError> registry_of(ipc::Invocation& inv);

// What a command answers when a C++ exception leaves a device's Client in an
// unknown state: the device is closed, and this error names it.
ipc::DesktopError closed_after_exception(std::string_view name, const char* what);

// The frame of every core_ command on an open device: holds the registry's
// mutex for the whole of `body` (called with the device's Client), and
// answers InvalidInput "device {} is not open" when the name is not open. A
// Client that an exception passed through is not kept: the device is closed
// and the command fails, so no half-changed group stays in memory.
template <typename Body>
ipc::Outcome with_open_device(DeviceRegistry& reg, std::string_view name, Body&& body) {
  auto locked = reg.lock();
  core::Client* client = locked.lookup_device(name);
  if (!client) return Err{ipc::DesktopError::invalid_input(fmt::format("device {} is not open", name))};
  try {
    return body(*client);
  } catch (const std::exception& e) {
    locked.remove(name);
    return Err{closed_after_exception(name, e.what())};
  } catch (...) {
    locked.remove(name);
    return Err{closed_after_exception(name, nullptr)};
  }
}

}  // namespace quorin::bridge
