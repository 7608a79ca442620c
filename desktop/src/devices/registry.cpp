/*
 * Implements the locked map operations of DeviceRegistry and the helpers that turn a device name
 * into its database path and keychain entry. It also makes and stores a new database key and
 * fetches the registry from an invocation's state. The map operations are reached only through a
 * Locked, so the caller always holds the mutex. Both the path helper and the keychain helper run
 * check_device_name first, so a name failing the rule never reaches the filesystem or the
 * keychain.
 */
#include "devices/registry.h"

#include "core/error.h"
#include "core/random.h"
#include "keychain/commands.h"

namespace quorin::bridge {

using ipc::DesktopError;

core::Client* DeviceRegistry::Locked::lookup_device(std::string_view name) {
  // The map's std::less<> comparator lets find take the string_view directly, without building a
  // std::string.
  auto it = reg_.open_.find(name);
  return it == reg_.open_.end() ? nullptr : it->second.get();
}

core::Client& DeviceRegistry::Locked::insert(std::string name, core::Client client) {
  // Built in full before the map changes: if anything here throws, the map
  // is as it was.
  auto owned = std::make_unique<core::Client>(std::move(client));
  // When the name is already present, try_emplace leaves the existing entry alone and returns it.
  // The new Client is then released when `owned` leaves scope, and the reference is to the older
  // one.
  auto [it, added] = reg_.open_.try_emplace(std::move(name), std::move(owned));
  return *it->second;
}

bool DeviceRegistry::Locked::remove(std::string_view name) {
  auto it = reg_.open_.find(name);
  if (it == reg_.open_.end()) return false;
  // Erasing destroys the owning unique_ptr and with it the Client. Any pointer from an earlier
  // lookup_device no longer points to a live Client.
  reg_.open_.erase(it);
  return true;
}

Result<Unit, DesktopError> check_device_name(std::string_view name) {
  // The length is counted in bytes and each byte must fall in an ASCII range. For example
  // "phone-1" passes, while "", a 65-byte name, "my phone" or any non-ASCII byte fails.
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name)
    ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  if (!ok) return Err{DesktopError::invalid_input("a device name is 1 to 64 letters, digits, '-' or '_'")};
  return Unit{};
}

Result<std::filesystem::path, DesktopError> device_db_path(const DeviceRegistry& reg, std::string_view name) {
  QTRY(check_device_name(name));
  // For example, the name "phone-1" gives the devices folder joined with "phone-1.db".
  return reg.devices_dir() / (std::string(name) + ".db");
}

Result<keychain::KeychainEntry, DesktopError> device_key_entry(const DeviceRegistry& reg, std::string_view name) {
  QTRY(check_device_name(name));
  // For example, "phone-1" maps to the keychain account "device-database.phone-1".
  return keychain::app_keychain_entry(reg.keychain(), "device-database." + std::string(name));
}

Result<mls::SecretBytes, DesktopError> new_database_key() {
  mls::SecretBytes key(32);
  auto drawn = core::system_random({key.data(), key.size()});
  // A random-source failure is reported as InvalidInput, with the core's message appended after
  // the colon.
  if (!drawn.ok()) return Err{DesktopError::invalid_input("no randomness for the key: " + drawn.error())};
  return key;
}

Result<Unit, DesktopError> store_database_key(const DeviceRegistry& reg, std::string_view name,
                                              const mls::SecretBytes& key) {
  auto entry = QTRY(device_key_entry(reg, name));
  auto written = entry.set_bytes(key.view());
  if (!written.ok()) return Err{keychain::keychain_error(written.error())};
  return Unit{};
}

Result<std::string, DesktopError> app_data_utf8(const std::filesystem::path& path) {
  // The native path is converted by core::utf8_text. A folder whose name is not valid UTF-8 gets
  // the fixed InvalidInput message, not the core's error.
  auto text = core::utf8_text(path.native());
  if (!text.ok()) return Err{DesktopError::invalid_input("the app data folder is not valid UTF-8")};
  return std::move(text).value();
}

Result<DeviceRegistry*, DesktopError> registry_of(ipc::Invocation& inv) {
  // An empty registry pointer in the state gives a storage error. Otherwise the returned raw
  // pointer borrows from the state, which keeps ownership.
  if (!inv.state.devices) return Err{DesktopError::storage("the device registry is not set up")};
  return inv.state.devices.get();
}

DesktopError closed_after_exception(std::string_view name, const char* what) {
  // `what` is null for exceptions that do not derive from std::exception, as in with_open_device's
  // catch-all. The message then stops after "internal failure".
  return DesktopError(core::CoreError::storage(
      what ? fmt::format("device {} was closed after an internal failure: {}", name, what)
           : fmt::format("device {} was closed after an internal failure", name)));
}

}  // namespace quorin::bridge
