// Connection: one open SQLite/SQLCipher database connection, shared by the
// device core and the MLS storage so that the storage's writes join whatever
// transaction the core has open. Holders keep it through a shared_ptr; the
// last one to let go closes it.
//
// A connection is used by one thread at a time (the device registry's lock
// serialises every use), so it is opened without SQLite's own mutex and
// nothing here locks.
//
// It keeps up to 16 prepared statements for reuse. A cached statement is lent
// out by `cached` and goes back into the cache, reset and with its bindings
// cleared, when its Statement is destroyed.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mls/bytes.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace mls {

// A failure of the database, with the database's own text.
struct DbError {
  std::string text;
};

template <typename T>
using DbResult = quorin::Result<T, DbError>;

class Connection;

// A prepared statement. Columns and parameters are numbered as in SQL:
// parameters from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  DbResult<quorin::Unit> bind_text(int index, std::string_view text);
  DbResult<quorin::Unit> bind_blob(int index, ByteView bytes);
  DbResult<quorin::Unit> bind_int64(int index, int64_t value);
  DbResult<quorin::Unit> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  DbResult<bool> step();
  // Steps to the end, for statements that return no rows.
  DbResult<quorin::Unit> run();

  bool column_is_null(int col) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL:
  // the storage type of the value in the current row.
  int column_type(int col) const;
  int64_t column_int64(int col) const;
  std::string column_text(int col) const;
  Bytes column_blob(int col) const;
  // For secret columns: the bytes never pass through an unwiped buffer.
  SecretBytes column_secret(int col) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string cache_key)
      : conn_(conn), stmt_(stmt), cache_key_(std::move(cache_key)) {}
  DbResult<quorin::Unit> check_bind(int rc);

  Connection* conn_;
  sqlite3_stmt* stmt_;
  std::string cache_key_;  // empty: not cached, finalised on destruction
};

class Connection {
 public:
  static constexpr size_t kStatementCacheCapacity = 16;

  // Takes ownership of an open handle.
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalises the cached statements and closes the handle. Every Statement of
  // this connection must be gone by then.
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Runs a batch of statements separated by ';'.
  DbResult<quorin::Unit> exec(const char* sql);
  // Prepares a statement for one use.
  DbResult<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared and added when absent.
  DbResult<Statement> cached(std::string_view sql);

  // The connection's text of its last failure.
  std::string error_text() const;
  // Whether a transaction is open on the connection.
  bool in_transaction() const;
  // Makes every committed transaction durable: syncs the write-ahead log to
  // the disk (a database in WAL mode keeps its commits there until a
  // checkpoint). Call it with no transaction open. A failure means the
  // commits are in the file but may not survive a power cut, and leaves a
  // sync owed.
  //
  // While a sync is owed, syncing the log again proves nothing: a system
  // whose write-back failed may drop the pages it could not write and then
  // report the next sync of the file as a success, with nothing more on the
  // disk (and the log's checksums end every later commit at the first lost
  // frame). So an owed sync writes the log's commits again: a checkpoint
  // copies them into the database file and syncs it, then the log is emptied
  // and the emptied log synced, so that no stale frame of it can be replayed
  // over the database after a power cut.
  DbResult<quorin::Unit> sync_log();
  // Makes the commits that may not be on the disk durable, when a sync is
  // owed; otherwise does nothing. An answer drawn from what is stored, where
  // the answer must be on the disk, comes after it.
  DbResult<quorin::Unit> settle();
  // Takes over the commits an earlier connection left in the log (a killed
  // process, or one whose syncs failed): when the log holds any, a sync is
  // owed. Call it once the database is in WAL mode.
  DbResult<quorin::Unit> take_over_log();

  size_t cached_statement_count() const { return cache_.size(); }

 private:
  friend class Statement;
  struct CacheEntry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  void give_back(std::string sql, sqlite3_stmt* stmt);

  // The log's file, or null when the database has none (not in WAL mode, or
  // in memory).
  DbResult<sqlite3_file*> log_file();
  DbResult<quorin::Unit> sync_file(sqlite3_file* file);
  DbResult<quorin::Unit> rewrite_log();

  sqlite3* db_;
  std::list<CacheEntry> cache_;  // most recently used first
  // A sync failed since the last one that succeeded, or the log held commits
  // of an earlier connection when this one took it over.
  bool sync_owed_ = false;
};

// A transaction, or a savepoint inside one. Rolled back on destruction
// unless committed.
class Transaction {
 public:
  // Opens a transaction with the given statement ("BEGIN DEFERRED",
  // "BEGIN IMMEDIATE").
  static DbResult<Transaction> begin(Connection& conn, const char* begin_sql);
  // Opens a savepoint: it nests inside an open transaction, or is a
  // transaction of its own when none is open.
  static DbResult<Transaction> savepoint(Connection& conn);

  Transaction(Transaction&& o) noexcept : conn_(o.conn_), commit_sql_(o.commit_sql_), rollback_sql_(o.rollback_sql_) {
    o.conn_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  DbResult<quorin::Unit> commit();

 private:
  Transaction(Connection& conn, const char* commit_sql, const char* rollback_sql)
      : conn_(&conn), commit_sql_(commit_sql), rollback_sql_(rollback_sql) {}
  Connection* conn_;
  const char* commit_sql_;
  const char* rollback_sql_;
};

}  // namespace mls
