// The MLS storage on a shared connection: migrations recorded and run once,
// signature keys by public key, writes that join the caller's transaction,
// and the connection's statement cache.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include "mls/connection.h"
#include "mls/storage.h"

namespace mls {
namespace {

std::shared_ptr<Connection> memory_connection() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  return std::make_shared<Connection>(db);
}

int64_t count(Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.ok()) << st.error().text;
  EXPECT_TRUE(*st->step());
  return st->column_int64(0);
}

StoredSignatureKey sample_key(uint8_t tag) {
  StoredSignatureKey k;
  k.scheme = kSignatureSchemeEd25519;
  k.public_key = Bytes(32, tag);
  k.private_key = SecretBytes(Bytes(32, static_cast<uint8_t>(tag + 1)));
  return k;
}

TEST(Storage, MigrationsRunOnceAndAreRecorded) {
  auto conn = memory_connection();
  Storage s(conn);
  ASSERT_TRUE(s.migrate().ok());
  ASSERT_TRUE(s.migrate().ok());  // a second open changes nothing
  auto applied = s.applied_migrations();
  ASSERT_TRUE(applied.ok());
  std::vector<int> want;
  for (const auto& m : storage_migrations()) want.push_back(m.version);
  EXPECT_EQ(*applied, want);
  EXPECT_EQ(want.front(), 1);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM sqlite_master WHERE name = 'mls_signature_keys'"), 1);
}

TEST(Storage, RefusesAFileFromANewerProgram) {
  auto conn = memory_connection();
  Storage s(conn);
  ASSERT_TRUE(s.migrate().ok());
  ASSERT_TRUE(conn->exec("INSERT INTO mls_migration_history (version, name) VALUES (999, 'future')").ok());
  auto r = s.migrate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "the MLS storage has migration 999, which this program does not know");
}

TEST(Storage, AFailedMigrationLeavesNoRecord) {
  auto conn = memory_connection();
  // A table in the way makes migration 1 fail; neither it nor its record stays.
  ASSERT_TRUE(conn->exec("CREATE TABLE mls_signature_keys (x)").ok());
  Storage s(conn);
  auto r = s.migrate();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "table mls_signature_keys already exists");
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM mls_migration_history"), 0);
  EXPECT_FALSE(conn->in_transaction());
}

TEST(Storage, SignatureKeysByPublicKey) {
  auto conn = memory_connection();
  Storage s(conn);
  ASSERT_TRUE(s.migrate().ok());
  auto a = sample_key(1), b = sample_key(7);
  ASSERT_TRUE(s.write_signature_key(a).ok());
  ASSERT_TRUE(s.write_signature_key(b).ok());

  auto got = s.read_signature_key(a.public_key);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->scheme, kSignatureSchemeEd25519);
  EXPECT_EQ((*got)->public_key, a.public_key);
  EXPECT_TRUE((*got)->private_key == a.private_key);

  auto none = s.read_signature_key(Bytes(32, 0xEE));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Writing under the same public key replaces the pair.
  StoredSignatureKey a2 = sample_key(1);
  a2.private_key = SecretBytes(Bytes(32, 0x55));
  ASSERT_TRUE(s.write_signature_key(a2).ok());
  EXPECT_TRUE((*s.read_signature_key(a.public_key))->private_key == a2.private_key);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM mls_signature_keys"), 2);

  ASSERT_TRUE(s.delete_signature_key(a.public_key).ok());
  EXPECT_FALSE(s.read_signature_key(a.public_key)->has_value());
}

TEST(Storage, WritesJoinTheCallersTransaction) {
  auto conn = memory_connection();
  Storage s(conn);
  ASSERT_TRUE(s.migrate().ok());
  for (bool commit : {false, true}) {
    auto key = sample_key(commit ? 2 : 3);
    {
      auto tx = Transaction::begin(*conn, "BEGIN DEFERRED");
      ASSERT_TRUE(tx.ok());
      ASSERT_TRUE(s.write_signature_key(key).ok());
      if (commit) {
        ASSERT_TRUE(tx->commit().ok());
      }
    }  // without commit, the transaction rolls back here
    EXPECT_FALSE(conn->in_transaction());
    EXPECT_EQ(s.read_signature_key(key.public_key)->has_value(), commit) << commit;
  }
}

TEST(Connection, StatementCacheKeepsSixteenAndResetsWhatItKeeps) {
  auto conn = memory_connection();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
  for (int i = 0; i < 20; ++i) {
    auto st = conn->cached(fmt::format("SELECT v + {} FROM t WHERE v >= ?1", i));
    ASSERT_TRUE(st.ok());
  }
  EXPECT_EQ(conn->cached_statement_count(), Connection::kStatementCacheCapacity);

  const char* sql = "SELECT count(*) FROM t WHERE v >= ?1";
  {
    auto st = conn->cached(sql);
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_int64(1, 3).ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 1);
    // Left mid-result with a binding: it must come back clean.
  }
  {
    auto st = conn->cached(sql);
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 0);  // ?1 unbound is NULL: no row matches
  }
  EXPECT_EQ(conn->cached_statement_count(), Connection::kStatementCacheCapacity);
}

TEST(Connection, TwoUsesOfOneStatementAtOnce) {
  // A cached statement lent out is not handed out again while in use, and
  // only one of the two is kept when both come back.
  auto conn = memory_connection();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)").ok());
  const char* sql = "SELECT v FROM t ORDER BY v";
  {
    auto outer = conn->cached(sql);
    ASSERT_TRUE(outer.ok());
    ASSERT_TRUE(*outer->step());
    auto inner = conn->cached(sql);
    ASSERT_TRUE(inner.ok());
    ASSERT_TRUE(*inner->step());
    EXPECT_EQ(inner->column_int64(0), 1);
    ASSERT_TRUE(*outer->step());
    EXPECT_EQ(outer->column_int64(0), 2);
  }
  EXPECT_EQ(conn->cached_statement_count(), 1u);
}

}  // namespace
}  // namespace mls
