#include "mls/storage.h"

#include <fmt/format.h>

namespace mls {

using quorin::Err;
using quorin::Unit;

namespace {

constexpr const char* kCreateHistory =
    "CREATE TABLE IF NOT EXISTS mls_migration_history (\n"
    "  version INTEGER PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  applied_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    ")";

}  // namespace

const std::vector<Migration>& storage_migrations() {
  static const std::vector<Migration> migrations = {
      {1, "signature_keys",
       "CREATE TABLE mls_signature_keys (\n"
       "  public_key BLOB PRIMARY KEY,\n"
       "  signature_scheme INTEGER NOT NULL,\n"
       "  private_key BLOB NOT NULL\n"
       ") WITHOUT ROWID"},
      // A key package with its two private keys, until a Welcome uses it.
      {2, "key_packages",
       "CREATE TABLE mls_key_packages (\n"
       "  ref BLOB PRIMARY KEY,\n"
       "  key_package BLOB NOT NULL,\n"
       "  init_private_key BLOB NOT NULL,\n"
       "  encryption_private_key BLOB NOT NULL,\n"
       "  last_resort INTEGER NOT NULL\n"
       ") WITHOUT ROWID"},
      // A group's state: `state` changes with epochs, proposals and pending
      // commits; `ratchets` (the current epoch's secret tree) with every
      // message sent or opened, and `past_epochs` with late messages, so
      // each is written on its own.
      {3, "groups",
       "CREATE TABLE mls_groups (\n"
       "  group_id BLOB PRIMARY KEY,\n"
       "  state BLOB NOT NULL,\n"
       "  ratchets BLOB NOT NULL,\n"
       "  past_epochs BLOB NOT NULL\n"
       ")"},
      {4, "external_psks",
       "CREATE TABLE mls_external_psks (\n"
       "  psk_id BLOB PRIMARY KEY,\n"
       "  psk BLOB NOT NULL\n"
       ") WITHOUT ROWID"},
      // The current tree node by node and the past epochs one by one, so
      // that a commit writes what it changed rather than the whole group;
      // and the records of the messages sent in the epochs still read.
      {5, "group_rows",
       "CREATE TABLE mls_tree_nodes (\n"
       "  group_id BLOB NOT NULL,\n"
       "  node INTEGER NOT NULL,\n"
       "  data BLOB NOT NULL,\n"
       "  PRIMARY KEY (group_id, node)\n"
       ") WITHOUT ROWID;\n"
       "CREATE TABLE mls_past_epochs (\n"
       "  group_id BLOB NOT NULL,\n"
       "  epoch INTEGER NOT NULL,\n"
       "  data BLOB NOT NULL,\n"
       "  PRIMARY KEY (group_id, epoch)\n"
       ") WITHOUT ROWID;\n"
       // One row per PrivateMessage this member sent in an epoch it still
       // reads, by the ratchet and generation of its key: a digest of the
       // message, or NULL where it was sent without being recorded.
       "CREATE TABLE mls_sent_messages (\n"
       "  group_id BLOB NOT NULL,\n"
       "  epoch INTEGER NOT NULL,\n"
       "  handshake INTEGER NOT NULL,\n"
       "  generation INTEGER NOT NULL,\n"
       "  digest BLOB,\n"
       "  PRIMARY KEY (group_id, epoch, handshake, generation)\n"
       ") WITHOUT ROWID",
       store_groups_in_rows},
  };
  return migrations;
}

DbResult<std::vector<int>> Storage::applied_migrations() {
  auto st = QTRY(conn_->prepare("SELECT version FROM mls_migration_history ORDER BY version"));
  std::vector<int> out;
  while (QTRY(st.step())) out.push_back(static_cast<int>(st.column_int64(0)));
  return out;
}

DbResult<Unit> Storage::apply(Connection& c, const Migration& m) {
  // The schema change and its record go in together, so a failed step leaves
  // neither and is tried again on the next open.
  auto step = QTRY(Transaction::savepoint(c));
  QTRY(c.exec(m.sql));
  if (m.then) QTRY(m.then(c));
  auto rec = QTRY(c.prepare("INSERT INTO mls_migration_history (version, name) VALUES (?1, ?2)"));
  QTRY(rec.bind_int64(1, m.version));
  QTRY(rec.bind_text(2, m.name));
  QTRY(rec.run());
  return step.commit();
}

DbResult<Unit> Storage::migrate() {
  Connection& c = *conn_;
  QTRY(c.exec(kCreateHistory));
  const auto& all = storage_migrations();
  auto applied = QTRY(applied_migrations());
  for (int v : applied)
    if (v < 1 || v > static_cast<int>(all.size()))
      return Err{DbError{fmt::format("the MLS storage has migration {}, which this program does not know", v)}};
  for (const auto& m : all) {
    bool done = false;
    for (int v : applied) done = done || v == m.version;
    if (!done) QTRY(apply(c, m));
  }
  return Unit{};
}

DbResult<Unit> Storage::write_signature_key(const StoredSignatureKey& key) {
  auto st = QTRY(conn_->cached(
      "INSERT INTO mls_signature_keys (public_key, signature_scheme, private_key) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT (public_key) DO UPDATE SET signature_scheme = excluded.signature_scheme,\n"
      "  private_key = excluded.private_key"));
  QTRY(st.bind_blob(1, key.public_key));
  QTRY(st.bind_int64(2, key.scheme));
  QTRY(st.bind_blob(3, key.private_key.view()));
  return st.run();
}

DbResult<std::optional<StoredSignatureKey>> Storage::read_signature_key(ByteView public_key) {
  auto st = QTRY(conn_->cached(
      "SELECT signature_scheme, private_key FROM mls_signature_keys WHERE public_key = ?1"));
  QTRY(st.bind_blob(1, public_key));
  if (!QTRY(st.step())) return std::optional<StoredSignatureKey>();
  StoredSignatureKey key;
  key.scheme = static_cast<uint16_t>(st.column_int64(0));
  key.public_key.assign(public_key.begin(), public_key.end());
  key.private_key = st.column_secret(1);
  return std::optional<StoredSignatureKey>(std::move(key));
}

DbResult<Unit> Storage::delete_signature_key(ByteView public_key) {
  auto st = QTRY(conn_->cached("DELETE FROM mls_signature_keys WHERE public_key = ?1"));
  QTRY(st.bind_blob(1, public_key));
  return st.run();
}

}  // namespace mls
