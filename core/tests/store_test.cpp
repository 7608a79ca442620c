// Opening a device database: key check, schema steps, identity creation and
// loading, and what each failure leaves on disk.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <fmt/format.h>

#include "core/store.h"

namespace quorin::core {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as raw bytes, so a test can compare a file before and after a failed open or
// search it for plaintext.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A 32-byte database key with every byte equal to b; each test picks its own b, so key_of(1) and
// key_of(2) differ in all 32 bytes and open_store must tell them apart.
mls::Bytes key_of(uint8_t b) { return mls::Bytes(32, b); }

// Unwraps DeviceRef::make for the user and device names the tests pass.
DeviceRef dev(const char* user, const char* device) { return *DeviceRef::make(user, device); }

class StoreTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named by process id and test name, so no two tests share a
  // database, log or shared-memory file; it is removed first so files from an earlier run of the
  // same test cannot leak in.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("store-test-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "d.db").string();
  }
  // Removes the directory with everything under it, the -wal and -shm files included.
  void TearDown() override { fs::remove_all(dir_); }

  // A raw connection with the device key, for making fixtures and looking inside.
  sqlite3* raw(const mls::Bytes& key) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    std::string hex;
    for (uint8_t b : key) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(sqlite3_exec(db, ("PRAGMA key = \"x'" + hex + "'\";").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    return db;
  }
  // Changes the file on a connection of its own that is closed before returning, so a fixture is
  // in place before the next open_store and never holds the file while the store has it; SQLite's
  // error text is shown on failure and then freed.
  void exec(const mls::Bytes& key, const char* sql) {
    sqlite3* db = raw(key);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }
  // Reads the first column of the first row through the client's own connection; the query must
  // yield at least one row.
  int64_t count(Client& c, const char* sql) {
    auto st = c.connection->prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error().text;
    EXPECT_TRUE(*st->step());
    return st->column_int64(0);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(StoreTest, NewFileGetsSchemaIdentityAndSigner) {
  auto c = open_store(path_, dev("alice", "d1"), key_of(1));
  ASSERT_TRUE(c.ok()) << core_error_message(c.error());
  EXPECT_EQ(c->device, dev("alice", "d1"));
  for (const char* t : {"quorin_device", "quorin_history", "quorin_chat", "mls_signature_keys",
                        "mls_migration_history"})
    EXPECT_EQ(count(*c, fmt::format("SELECT count(*) FROM sqlite_master WHERE name = '{}'", t).c_str()), 1) << t;
  EXPECT_EQ(count(*c, "SELECT count(*) FROM quorin_device"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM mls_signature_keys"), 1);
  // Nine columns: the seven of the older layout in OldHistoryTableGainsItsColumns plus
  // sender_signature_key and sealed.
  EXPECT_EQ(count(*c, "SELECT count(*) FROM pragma_table_info('quorin_history')"), 9);

  // The signer is a whole Ed25519 pair, stored under scheme 0x0807.
  ASSERT_EQ(c->signer.private_key.size(), 32u);
  // from_seed rebuilds the pair from the stored 32-byte private key, so an equal public key shows
  // the two halves belong together.
  EXPECT_EQ(mls::SignatureKeyPair::from_seed(c->signer.private_key.view())->public_key, c->signer.public_key);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM mls_signature_keys WHERE signature_scheme = 2055"), 1);
  // Basic credential whose identity is alice/d1 as two variable-length strings.
  EXPECT_EQ(c->credential.credential,
            mls::Credential::basic(mls::Bytes{0x05, 'a', 'l', 'i', 'c', 'e', 0x02, 'd', '1'}));
  EXPECT_EQ(c->credential.signature_key, c->signer.public_key);
  EXPECT_TRUE(c->groups.empty());
  // One connection, held by the client and by the MLS storage.
  EXPECT_EQ(c->connection.use_count(), 2);
  EXPECT_EQ(&c->provider.storage.connection(), c->connection.get());
  EXPECT_EQ(count(*c, "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  EXPECT_EQ(count(*c, "PRAGMA synchronous"), 1);  // NORMAL
}

TEST_F(StoreTest, ReopenKeepsTheIdentity) {
  mls::Bytes pub;
  {
    auto c = open_store(path_, dev("alice", "d1"), key_of(1));
    ASSERT_TRUE(c.ok());
    // The key is copied out inside the block so the first client is gone, and the file closed,
    // before the second open.
    pub = c->signer.public_key;
  }
  auto c = open_store(path_, dev("alice", "d1"), key_of(1));
  ASSERT_TRUE(c.ok()) << core_error_message(c.error());
  EXPECT_EQ(c->signer.public_key, pub);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM quorin_device"), 1);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM mls_signature_keys"), 1);
  // The identity row keeps the same public key that the signer table holds.
  auto st = c->connection->prepare("SELECT signature_public_key FROM quorin_device");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_blob(0), pub);
}

// Failures of an existing database, each checked for its error and for what
// it leaves behind.
TEST_F(StoreTest, FailuresOnAnExistingFile) {
  { ASSERT_TRUE(open_store(path_, dev("alice", "phone"), key_of(1)).ok()); }
  // Taken after the first client has closed; every failed open below must leave these bytes
  // exactly as they are.
  const std::string before = slurp(path_);
  ASSERT_FALSE(before.empty());

  struct Case {
    const char* what;
    mls::Bytes key;
    DeviceRef device;
    std::string code;
    std::string message;
  };
  // Every case keeps the rest valid and changes one thing; the identity mismatch message names
  // both the stored and the requested device.
  const Case cases[] = {
      {"wrong key", key_of(2), dev("alice", "phone"), "database_key",
       "the database key does not open this device's database"},
      {"other identity", key_of(1), dev("bob", "desk"), "identity_mismatch",
       "the stored identity is alice/phone, not bob/desk"},
      {"31-byte key", mls::Bytes(31, 1), dev("alice", "phone"), "invalid_input",
       "invalid input: the database key must be 32 bytes"},
      {"33-byte key", mls::Bytes(33, 1), dev("alice", "phone"), "invalid_input",
       "invalid input: the database key must be 32 bytes"},
  };
  for (const auto& k : cases) {
    auto r = open_store(path_, k.device, k.key);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(core_error_code(r.error()), k.code) << k.what;
    EXPECT_EQ(core_error_message(r.error()), k.message) << k.what;
    // Nothing of the file changed (the identity mismatch runs only idempotent
    // schema steps on a file that already has them).
    EXPECT_TRUE(slurp(path_) == before) << k.what;
    // A failed open must not leave a write-ahead log behind either.
    EXPECT_FALSE(fs::exists(path_ + "-wal")) << k.what;
  }
  // The rightful owner still opens it.
  EXPECT_TRUE(open_store(path_, dev("alice", "phone"), key_of(1)).ok());
}

TEST_F(StoreTest, WrongKeyLeavesALogFromACrashAlone) {
  // Files as a crash leaves them: the log still holds the identity's pages.
  mls::Bytes pub;
  {
    auto c = open_store(path_, dev("alice", "d1"), key_of(1));
    ASSERT_TRUE(c.ok());
    pub = c->signer.public_key;
    // While the client is open its last commits may still be only in the log; copying all three
    // files now gives a copy as a killed process would leave it.
    ASSERT_TRUE(fs::exists(path_ + "-wal"));
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::copy_file(path_ + suffix, (dir_ / "crash.db").string() + suffix);
  }
  const std::string crashed = (dir_ / "crash.db").string();
  const std::string db = slurp(crashed), wal = slurp(crashed + "-wal");
  ASSERT_FALSE(wal.empty());
  // The wrong key is tried on the copy, so the original client's files play no part.
  auto r = open_store(crashed, dev("alice", "d1"), key_of(2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core_error_code(r.error()), "database_key");
  // Byte-equal files show that the failed open neither checkpointed the log into the database nor
  // discarded it.
  EXPECT_TRUE(slurp(crashed) == db) << "database file changed";
  EXPECT_TRUE(slurp(crashed + "-wal") == wal) << "log changed";
  // The right key recovers the identity from the log.
  auto c = open_store(crashed, dev("alice", "d1"), key_of(1));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->signer.public_key, pub);
}

TEST_F(StoreTest, KeyOfWrongLengthTouchesNoFile) {
  // Zero bytes is checked too: an empty key is refused like any other wrong length.
  for (size_t n : {0, 31, 33}) {
    auto r = open_store(path_, dev("a", "b"), mls::Bytes(n, 9));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core_error_message(r.error()), "invalid input: the database key must be 32 bytes");
  }
  // The length is refused before any file is touched, so path_ is never created.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StoreTest, NotAnEncryptedDatabase) {
  struct Case {
    const char* what;
    std::string content;
  };
  // A plain SQLite file and noise both fail as a wrong key, untouched.
  std::string plain;
  {
    sqlite3* db = nullptr;
    auto p = (dir_ / "plain.db").string();
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    plain = slurp(p);
  }
  // The noise case is 8192 bytes of one repeated value, not laid out as a SQLite file.
  const Case cases[] = {{"plain sqlite", plain}, {"noise", std::string(8192, '\x5a')}};
  for (const auto& k : cases) {
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << k.content; }
    auto r = open_store(path_, dev("a", "b"), key_of(1));
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(core_error_code(r.error()), "database_key") << k.what;
    // Refusal must leave the file byte-identical, whether it held a plain database or noise.
    EXPECT_EQ(slurp(path_), k.content) << k.what;
  }
}

TEST_F(StoreTest, FileThatCannotBeOpened) {
  // The parent directory does not exist, so SQLite cannot create the file and its own text comes
  // back under the storage code.
  auto r = open_store((dir_ / "missing-folder" / "d.db").string(), dev("a", "b"), key_of(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core_error_code(r.error()), "storage");
  EXPECT_EQ(core_error_message(r.error()), "storage: unable to open database file");
}

TEST_F(StoreTest, OldHistoryTableGainsItsColumns) {
  // A database from before the two history columns, with one entry.
  exec(key_of(4),
       "CREATE TABLE quorin_history (chat_id TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL,"
       " sender_user_id TEXT, sender_device_id TEXT, sent_at_ms INTEGER NOT NULL, body BLOB NOT NULL,"
       " PRIMARY KEY (chat_id, seq)) WITHOUT ROWID;"
       "INSERT INTO quorin_history VALUES ('c1', 1, 'message', 'u', 'd', 10, x'01');");
  // The columns come even when the open then fails on the identity.
  for (auto device : {dev("alice", "d1"), dev("bob", "d2")}) {
    // Alice's open creates the identity alice/d1 on this file, so bob's open afterwards fails on
    // the identity after the schema steps have run.
    auto c = open_store(path_, device, key_of(4));
    if (device.user_id == "bob") {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(core_error_code(c.error()), "identity_mismatch");
      continue;
    }
    ASSERT_TRUE(c.ok()) << core_error_message(c.error());
  }
  auto c = open_store(path_, dev("alice", "d1"), key_of(4));
  ASSERT_TRUE(c.ok());
  auto st = c->connection->prepare(
      "SELECT sender_signature_key IS NULL, sealed FROM quorin_history WHERE chat_id = 'c1' AND seq = 1");
  ASSERT_TRUE(*st->step());
  // The row written before the migration gets NULL for sender_signature_key and 0 for sealed, the
  // column's default.
  EXPECT_EQ(st->column_int64(0), 1);
  EXPECT_EQ(st->column_int64(1), 0);
  EXPECT_EQ(count(*c, "SELECT count(*) FROM pragma_table_info('quorin_history') WHERE name = 'sealed'"
                      " AND \"notnull\" = 1 AND dflt_value = '0' AND type = 'INTEGER'"),
            1);
  // A second open does not add them again.
  EXPECT_TRUE(ensure_history_column(*c->connection, "sealed", "INTEGER NOT NULL DEFAULT 0").ok());
  EXPECT_EQ(count(*c, "SELECT count(*) FROM pragma_table_info('quorin_history')"), 9);
}

TEST_F(StoreTest, IdentityCreationIsAllOrNothing) {
  // The identity row cannot be inserted: the signer must not stay behind.
  exec(key_of(5),
       "CREATE TABLE quorin_device (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), user_id TEXT NOT NULL,"
       " device_id TEXT NOT NULL, signature_public_key BLOB NOT NULL,"
       " created_at INTEGER NOT NULL DEFAULT (unixepoch()));"
       "CREATE TRIGGER no_identity BEFORE INSERT ON quorin_device BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger aborts the identity insert, and its RAISE text comes back prefixed with "storage:
  // ".
  auto r = open_store(path_, dev("alice", "d1"), key_of(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(core_error_message(r.error()), "storage: refused");
  // The trigger is dropped before counting, so the same key can look inside without the fixture
  // getting in the way.
  exec(key_of(5), "DROP TRIGGER no_identity");
  sqlite3* db = raw(key_of(5));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM mls_signature_keys) + (SELECT count(*) FROM quorin_device)",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // A sum of zero shows that the signer row, written in the same creation, was rolled back along
  // with the refused identity row.
  EXPECT_EQ(sqlite3_column_int(st, 0), 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The next open creates the identity.
  EXPECT_TRUE(open_store(path_, dev("alice", "d1"), key_of(5)).ok());
}

TEST_F(StoreTest, IdentityWithoutAUsableSigner) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"signer gone", "DELETE FROM mls_signature_keys"},
      {"other scheme", "UPDATE mls_signature_keys SET signature_scheme = 2055 + 1"},
      {"private key of another pair", "UPDATE mls_signature_keys SET private_key = zeroblob(32)"},
      {"short private key", "UPDATE mls_signature_keys SET private_key = x'0102'"},
  };
  for (const auto& k : cases) {
    // Each case starts from a new file, so damage from one case never carries into the next.
    fs::remove(path_);
    { ASSERT_TRUE(open_store(path_, dev("alice", "d1"), key_of(6)).ok()); }
    exec(key_of(6), k.sql);
    auto r = open_store(path_, dev("alice", "d1"), key_of(6));
    ASSERT_FALSE(r.ok()) << k.what;
    // Every kind of damage to the signer, from a missing row to a short key, ends in this one
    // message.
    EXPECT_EQ(core_error_message(r.error()), "storage: the device's signing key is missing") << k.what;
  }
}

TEST_F(StoreTest, NoPlaintextOfTheIdentityInTheFiles) {
  // Distinctive strings, so that finding them in the raw file bytes cannot be chance.
  const char* user = "PLAINTEXT-USER-7c1e9a";
  const char* device = "PLAINTEXT-DEVICE-33b0";
  auto c = open_store(path_, dev(user, device), key_of(7));
  ASSERT_TRUE(c.ok());
  // The signer's raw key bytes and the table name are searched for too, since any of them in the
  // clear would show that pages were not encrypted.
  const std::string pub(c->signer.public_key.begin(), c->signer.public_key.end());
  const std::string priv(c->signer.private_key.begin(), c->signer.private_key.end());
  auto check = [&](const char* when) {
    for (const char* suffix : {"", "-wal"}) {
      // After close the log may not exist; only the files that are present are searched.
      if (!fs::exists(path_ + suffix)) continue;
      std::string bytes = slurp(path_ + suffix);
      for (const std::string& needle : {std::string(user), std::string(device), pub, priv,
                                        std::string("quorin_device")})
        EXPECT_EQ(bytes.find(needle), std::string::npos) << when << " " << suffix;
    }
  };
  check("while open");  // the write-ahead log holds the new pages now
  c = Err{CoreError::unknown_group()};  // releases the client and closes the file
  check("after close");
}

}  // namespace
}  // namespace quorin::core
