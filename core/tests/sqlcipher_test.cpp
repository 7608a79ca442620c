// The database library must be SQLCipher with its codec on: without the codec
// a key is silently ignored and pages are written in plaintext.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string query_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
      sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

TEST(SqlCipher, EncryptsPagesAndLog) {
  auto dir = std::filesystem::temp_directory_path() / ("sqlcipher-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "t.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  EXPECT_FALSE(query_text(db, "PRAGMA cipher_version").empty());
  const std::string key = "PRAGMA key = \"x'" + std::string(64, 'a') + "'\";";
  ASSERT_EQ(sqlite3_exec(db, key.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode = WAL;"
                         "CREATE TABLE t(v TEXT);"
                         "INSERT INTO t VALUES ('MARKER-4f1d-plaintext');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Read the files while the connection is still open, so the log is there.
  ASSERT_TRUE(std::filesystem::exists(dir / "t.db-wal"));
  for (auto f : {"t.db", "t.db-wal"}) {
    std::string bytes = slurp(dir / f);
    EXPECT_EQ(bytes.find("MARKER-4f1d"), std::string::npos) << f;
    EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos) << f;
  }
  sqlite3_close(db);
  // Without the key the file cannot be read.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

}  // namespace
