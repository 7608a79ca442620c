// The device store: opening a device's encrypted database with its 32-byte
// key, bringing the schema up to date, and loading or creating the device's
// identity. The result is the device's Client.
//
// Schema on every open, in this order: write-ahead log, the MLS storage's
// migrations, quorin_device, quorin_history and quorin_chat, then the history
// columns added since the table was first created. Every step is idempotent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/client.h"
#include "core/device_ref.h"
#include "core/error.h"
#include "mls/bytes.h"
#include "mls/connection.h"

namespace quorin::core {

// Opens (or creates) the database at `path` (UTF-8) with `key` (32 bytes) for
// the device `device`. Fails with InvalidInput for a key of another length
// (nothing opened), WrongDatabaseKey when the key does not open the file (the
// file is left as it was), IdentityMismatch when the file belongs to another
// device, Storage otherwise. No Client and no connection outlive a failure.
CoreResult<Client> open_store(const std::string& path, DeviceRef device, mls::ByteView key);

// The schema steps and the identity, on an open, keyed connection. Used by
// open_store; the connection is let go on failure.
CoreResult<Client> init_store(std::shared_ptr<mls::Connection> conn, DeviceRef device);

// Adds column `name` of SQL type `type` to quorin_history when it is missing.
// `name` must be a plain lower-case identifier.
CoreResult<Unit> ensure_history_column(mls::Connection& conn, std::string_view name, std::string_view type);

// Creates the device's signer and identity row in one transaction; returns
// the signer's public key.
CoreResult<mls::Bytes> create_identity(const std::shared_ptr<mls::Connection>& conn, const DeviceRef& device);

// Builds the Client around the signer stored under `public_key`.
CoreResult<Client> load_device(DeviceRef device, std::shared_ptr<mls::Connection> conn, mls::ByteView public_key);

inline bool same_device(const DeviceRef& a, const DeviceRef& b) { return a == b; }

}  // namespace quorin::core
