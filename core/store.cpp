#include "core/store.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/credential.h"
#include "core/random.h"
#include "core/transaction.h"
#include "mls/crypto.h"
#include "mls/storage.h"

namespace quorin::core {

namespace {

constexpr size_t kKeySize = 32;

constexpr const char* kCreateDevice =
    "CREATE TABLE IF NOT EXISTS quorin_device (\n"
    "  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),\n"
    "  user_id TEXT NOT NULL,\n"
    "  device_id TEXT NOT NULL,\n"
    "  signature_public_key BLOB NOT NULL,\n"
    "  created_at INTEGER NOT NULL DEFAULT (unixepoch())\n"
    ")";

// The history as first created; sender_signature_key and sealed are added by
// ensure_history_column, so older files and new ones end up alike.
constexpr const char* kCreateHistory =
    "CREATE TABLE IF NOT EXISTS quorin_history (\n"
    "  chat_id TEXT NOT NULL,\n"
    "  seq INTEGER NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  sender_user_id TEXT,\n"
    "  sender_device_id TEXT,\n"
    "  sent_at_ms INTEGER NOT NULL,\n"
    "  body BLOB NOT NULL,\n"
    "  PRIMARY KEY (chat_id, seq)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS quorin_chat (\n"
    "  chat_id TEXT PRIMARY KEY,\n"
    "  -- Every sequence number up to this one is in quorin_history. The app\n"
    "  -- asks the server for what comes after it.\n"
    "  handled_through INTEGER NOT NULL\n"
    ") WITHOUT ROWID;";

CoreError storage_error(mls::DbError e) { return CoreError::storage(std::move(e.text)); }

// "PRAGMA key = \"x'<64 hex digits>'\";" in a buffer that wipes itself, with a
// terminating NUL for sqlite3_exec.
mls::SecretBytes key_statement(mls::ByteView key) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kHead = "PRAGMA key = \"x'";
  static constexpr std::string_view kTail = "'\";";
  mls::SecretBytes sql(kHead.size() + 2 * key.size() + kTail.size() + 1);
  size_t i = 0;
  for (char c : kHead) sql[i++] = static_cast<uint8_t>(c);
  for (uint8_t b : key) {
    sql[i++] = static_cast<uint8_t>(kHex[b >> 4]);
    sql[i++] = static_cast<uint8_t>(kHex[b & 0xF]);
  }
  for (char c : kTail) sql[i++] = static_cast<uint8_t>(c);
  sql[i] = 0;
  return sql;
}

// A fresh Ed25519 key pair whose seed comes from the system random source.
// The seed buffer is wiped when it goes; the pair keeps the only copy.
Result<mls::SignatureKeyPair, std::string> new_signer() {
  mls::SecretBytes seed(mls::kSignatureKeySize);
  QTRY(system_random({seed.data(), seed.size()}));
  auto pair = mls::SignatureKeyPair::from_seed(seed.view());
  if (!pair.ok()) return Err{pair.error().text()};
  return std::move(pair).value();
}

// A plain lower-case SQL identifier, safe to place in a statement.
bool plain_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_' || (c >= '0' && c <= '9'))) return false;
  return !(s[0] >= '0' && s[0] <= '9');
}

}  // namespace

CoreResult<Client> open_store(const std::string& path, DeviceRef device, mls::ByteView key) {
  if (key.size() != kKeySize)
    return Err{CoreError::invalid_input(fmt::format("the database key must be {} bytes", kKeySize))};

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Err{CoreError::storage(std::move(text))};
  }
  // From here the connection closes itself whenever it is let go.
  auto conn = std::make_shared<mls::Connection>(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);

  {
    mls::SecretBytes sql = key_statement(key);
    auto keyed = conn->exec(reinterpret_cast<const char*>(sql.data()));
    if (!keyed.ok()) return Err{storage_error(std::move(keyed).error())};
  }

  // The first read decrypts page 1; a wrong key fails here, before anything
  // is written.
  bool opens = false;
  {
    auto st = conn->prepare("SELECT count(*) FROM sqlite_master");
    opens = st.ok() && st->step().ok();
  }
  if (!opens) {
    // Closing the last connection of a database with a log would checkpoint
    // the log into the file, with pages this key cannot read: a log left by
    // a crash must stay for the right key.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return Err{CoreError::wrong_database_key()};
  }

  return init_store(std::move(conn), std::move(device));
}

CoreResult<Client> init_store(std::shared_ptr<mls::Connection> conn, DeviceRef device) {
  mls::Connection& c = *conn;
  QTRY_MAP(c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"), storage_error);
  // Commits an earlier process left in the log (it was killed, or its syncs
  // failed) may hold what it handed out, the identity among them: they are
  // made durable before this open answers anything from them.
  QTRY_MAP(c.take_over_log(), storage_error);
  QTRY(settle(c));
  QTRY_MAP(mls::Storage(conn).migrate(), storage_error);
  QTRY_MAP(c.exec(kCreateDevice), storage_error);
  QTRY_MAP(c.exec(kCreateHistory), storage_error);
  QTRY(ensure_history_column(c, "sender_signature_key", "BLOB"));
  QTRY(ensure_history_column(c, "sealed", "INTEGER NOT NULL DEFAULT 0"));

  mls::Bytes public_key;
  std::optional<DeviceRef> stored;
  {
    auto st = QTRY_MAP(c.prepare("SELECT user_id, device_id, signature_public_key FROM quorin_device"),
                       storage_error);
    if (QTRY_MAP(st.step(), storage_error)) {
      stored = QTRY(DeviceRef::make(st.column_text(0), st.column_text(1)));
      public_key = st.column_blob(2);
    }
  }
  if (stored) {
    if (!same_device(*stored, device))
      return Err{CoreError::identity_mismatch(stored->display(), device.display())};
  } else {
    public_key = QTRY(create_identity(conn, device));
  }
  return load_device(std::move(device), std::move(conn), public_key);
}

CoreResult<Unit> ensure_history_column(mls::Connection& conn, std::string_view name, std::string_view type) {
  if (!plain_identifier(name)) return Err{CoreError::invalid_input(fmt::format("not a column name: {}", name))};
  bool present = false;
  {
    auto st = QTRY_MAP(conn.prepare("SELECT count(*) > 0 FROM pragma_table_info('quorin_history') WHERE name = ?1"),
                       storage_error);
    QTRY_MAP(st.bind_text(1, name), storage_error);
    if (QTRY_MAP(st.step(), storage_error)) present = st.column_int64(0) != 0;
  }
  if (present) return Unit{};
  std::string sql = fmt::format("ALTER TABLE quorin_history ADD COLUMN {} {}", name, type);
  QTRY_MAP(conn.exec(sql.c_str()), storage_error);
  return Unit{};
}

CoreResult<mls::Bytes> create_identity(const std::shared_ptr<mls::Connection>& conn, const DeviceRef& device) {
  auto signer = new_signer();
  if (!signer.ok()) return Err{CoreError::mls(fmt::format("cannot create the signing key: {}", signer.error()))};

  // The signer and the identity row are stored together or not at all, and
  // on the disk before the device is handed out: the web side registers
  // this signing key with the service.
  auto tx = QTRY(WriteTransaction::begin(*conn, "BEGIN DEFERRED", Durability::synced));
  mls::Storage storage(conn);
  QTRY_MAP(storage.write_signature_key({mls::kSignatureSchemeEd25519, signer->public_key, signer->private_key}),
           storage_error);
  {
    auto st = QTRY_MAP(conn->prepare("INSERT INTO quorin_device (singleton, user_id, device_id, signature_public_key)\n"
                                     "VALUES (1, ?1, ?2, ?3)"),
                       storage_error);
    QTRY_MAP(st.bind_text(1, device.user_id), storage_error);
    QTRY_MAP(st.bind_text(2, device.device_id), storage_error);
    QTRY_MAP(st.bind_blob(3, signer->public_key), storage_error);
    QTRY_MAP(st.run(), storage_error);
  }
  QTRY(tx.commit());
  return signer->public_key;
}

CoreResult<Client> load_device(DeviceRef device, std::shared_ptr<mls::Connection> conn, mls::ByteView public_key) {
  const CoreError missing = CoreError::storage("the device's signing key is missing");
  mls::Storage storage(conn);
  auto read = storage.read_signature_key(public_key);
  if (!read.ok() || !read->has_value()) return Err{missing};
  mls::StoredSignatureKey& stored = **read;
  // A stored pair must be whole: the scheme we sign with, and a private key
  // that belongs to the public key it is filed under.
  if (stored.scheme != mls::kSignatureSchemeEd25519) return Err{missing};
  auto signer = mls::SignatureKeyPair::from_seed(stored.private_key.view());
  if (!signer.ok() || signer->public_key != stored.public_key) return Err{missing};

  auto identity = QTRY(credential_identity(device));
  CredentialWithKey credential{mls::Credential::basic(std::move(identity)), signer->public_key};
  return Client{std::move(device), {}, Provider{std::move(storage)}, std::move(signer).value(),
                std::move(credential), std::move(conn)};
}

}  // namespace quorin::core
