#include "devices/device_commands.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/store.h"
#include "devices/registry.h"
#include "keychain/commands.h"

namespace quorin::bridge {

using ipc::DesktopError;

namespace {

// The device's database key from the keychain; an empty value when there is
// none. A value of any length but 32 is no key: it is wiped and replaced.
Result<mls::SecretBytes, DesktopError> stored_database_key(const DeviceRegistry& reg, std::string_view name) {
  auto entry = QTRY(device_key_entry(reg, name));
  auto data = entry.get_bytes();
  if (!data.ok()) {
    if (data.error().missing()) return mls::SecretBytes();
    return Err{keychain::keychain_error(data.error())};
  }
  if (data->size() != 32) data->clear();
  return std::move(data).value();
}

}  // namespace

ipc::Outcome core_open_device(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  auto user_id = QTRY(inv.args.text("userId"));
  auto device_id = QTRY(inv.args.text("deviceId"));

  const auto path = QTRY(device_db_path(*reg, name));
  auto device = QTRY(core::DeviceRef::make(std::move(user_id), std::move(device_id)));

  auto locked = reg->lock();
  if (core::Client* open = locked.lookup_device(name)) {
    // Already open: the same identity is answered at once, without touching
    // the keychain or the file.
    if (core::same_device(open->device, device)) return ipc::to_json_text(device.to_json());
    return Err{core::CoreError::identity_mismatch(open->device.display(), device.display())};
  }

  mls::SecretBytes key = QTRY(stored_database_key(*reg, name));
  if (key.empty()) {
    // The key is stored before the database is opened, so a crash cannot leave
    // a database whose key nobody has.
    key = QTRY(new_database_key());
    QTRY(store_database_key(*reg, name, key));
  }

  std::error_code ec;
  std::filesystem::create_directories(reg->devices_dir(), ec);
  if (ec) return Err{DesktopError::os_error(ec.value())};
  const auto path_text = QTRY(app_data_utf8(path));

  auto client = QTRY(core::open_store(path_text, device, key.view()));
  key.clear();
  locked.insert(name, std::move(client));
  return ipc::to_json_text(device.to_json());
}

ipc::Outcome core_close_device(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  reg->lock().remove(name);  // not open is no error
  return ipc::null_answer();
}

ipc::Outcome core_delete_device(ipc::Invocation& inv) {
  DeviceRegistry* reg = QTRY(registry_of(inv));
  auto name = QTRY(inv.args.text("name"));
  const auto path = QTRY(device_db_path(*reg, name));

  // The lock is held to the end, so an open of the same name cannot create a
  // database and key that this deletion then removes under it.
  auto locked = reg->lock();
  locked.remove(name);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path.native() + suffix;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Err{DesktopError::os_error(errno)};
  }
  auto entry = QTRY(device_key_entry(*reg, name));
  auto removed = entry.remove();
  if (!removed.ok() && !removed.error().missing()) return Err{keychain::keychain_error(removed.error())};
  return ipc::null_answer();
}

void register_device_commands(ipc::CommandTable& table) {
  table.add("core_open_device", core_open_device);
  table.add("core_close_device", core_close_device);
  table.add("core_delete_device", core_delete_device);
  table.add("core_signature_key", core_signature_key);
}

}  // namespace quorin::bridge
