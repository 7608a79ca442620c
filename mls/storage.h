// Storage: the MLS library's own state (signature keys now; key packages and
// group state as the group engine adds them) in tables of its own inside the
// device database. It works on the device's one connection, shared with the
// device core, and opens no transaction of its own for single writes, so a
// write made while the caller has a transaction open commits or rolls back
// with it.
//
// The schema grows by numbered migrations, each recorded in
// mls_migration_history when applied; `migrate` runs those not yet recorded,
// in order, each together with its record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mls/connection.h"

namespace mls {

// The TLS signature-scheme value of Ed25519.
inline constexpr uint16_t kSignatureSchemeEd25519 = 0x0807;

// One schema step. `sql` is run as one batch.
struct Migration {
  int version;            // 1, 2, 3, ... without gaps
  std::string_view name;  // kept in the history for people reading the file
  const char* sql;
  // Run after `sql`, in the same step: moves stored data to a new layout.
  DbResult<quorin::Unit> (*then)(Connection&) = nullptr;
};

// Rewrites the groups stored whole in their row into the row-per-change
// layout (tree nodes and past epochs in tables of their own). A group that
// does not read is left as it is.
DbResult<quorin::Unit> store_groups_in_rows(Connection& conn);

// Every migration of the library, in order.
const std::vector<Migration>& storage_migrations();

// A signature key pair as stored: the public key is the row's key.
struct StoredSignatureKey {
  uint16_t scheme = 0;
  Bytes public_key;
  SecretBytes private_key;
};

class Storage {
 public:
  explicit Storage(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  // Applies every migration not yet recorded. Fails, applying nothing, when
  // the history records a version this library does not know (a newer
  // program wrote the file).
  DbResult<quorin::Unit> migrate();
  // The versions recorded as applied, in order.
  DbResult<std::vector<int>> applied_migrations();

  // Stores a key pair under its public key, replacing one stored there.
  DbResult<quorin::Unit> write_signature_key(const StoredSignatureKey& key);
  // The key pair stored under `public_key`, or nullopt.
  DbResult<std::optional<StoredSignatureKey>> read_signature_key(ByteView public_key);
  // Removes the key pair stored under `public_key`, if any.
  DbResult<quorin::Unit> delete_signature_key(ByteView public_key);

  Connection& connection() { return *conn_; }
  const std::shared_ptr<Connection>& shared_connection() const { return conn_; }

 private:
  DbResult<quorin::Unit> apply(Connection& c, const Migration& m);

  std::shared_ptr<Connection> conn_;
};

}  // namespace mls
