#include "mls/connection.h"

#include <sqlite3.h>

namespace mls {

using quorin::Err;
using quorin::Unit;

// --- Statement ---------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), cache_key_(std::move(o.cache_key_)) {
  o.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_key_.empty()) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Reset now, so that a statement lying in the cache holds no read lock and
  // no bound values (which may be secret).
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  conn_->give_back(std::move(cache_key_), stmt_);
}

DbResult<Unit> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return Err{DbError{conn_->error_text()}};
  return Unit{};
}

DbResult<Unit> Statement::bind_text(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

DbResult<Unit> Statement::bind_blob(int index, ByteView bytes) {
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  static const uint8_t empty = 0;
  const void* data = bytes.empty() ? &empty : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

DbResult<Unit> Statement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

DbResult<Unit> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{DbError{conn_->error_text()}};
}

DbResult<Unit> Statement::run() {
  while (true) {
    auto more = step();
    if (!more.ok()) return Err{std::move(more).error()};
    if (!*more) return Unit{};
  }
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::string Statement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Bytes Statement::column_blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? Bytes(p, p + n) : Bytes();
}

SecretBytes Statement::column_secret(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? SecretBytes(ByteView(p, static_cast<size_t>(n))) : SecretBytes();
}

// --- Connection --------------------------------------------------------------

Connection::~Connection() {
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

std::string Connection::error_text() const { return sqlite3_errmsg(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

DbResult<sqlite3_file*> Connection::log_file() {
  sqlite3_file* log = nullptr;
  if (int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log); rc != SQLITE_OK)
    return Err{DbError{sqlite3_errstr(rc)}};
  // In WAL mode the log stays open from the first read to the close; a
  // restart of the log reuses the same file, so this handle holds every
  // frame the last COMMIT wrote.
  if (!log || !log->pMethods) return static_cast<sqlite3_file*>(nullptr);
  return log;
}

DbResult<Unit> Connection::sync_file(sqlite3_file* file) {
  // SQLITE_SYNC_FULL is a plain fsync where the system has nothing stronger,
  // and the one sync that reaches the platter where it has (F_FULLFSYNC).
  if (int rc = file->pMethods->xSync(file, SQLITE_SYNC_FULL); rc != SQLITE_OK)
    return Err{DbError{sqlite3_errstr(rc)}};
  return Unit{};
}

DbResult<Unit> Connection::rewrite_log() {
  // TRUNCATE: every frame copied into the database file, which is synced,
  // and the log cut to nothing; it fails rather than stop halfway.
  int frames = 0, copied = 0;
  if (int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied); rc != SQLITE_OK)
    return Err{DbError{error_text()}};
  sqlite3_file* log = QTRY(log_file());
  if (log) QTRY(sync_file(log));
  return Unit{};
}

DbResult<Unit> Connection::sync_log() {
  auto synced = [&]() -> DbResult<Unit> {
    if (sync_owed_) return rewrite_log();
    // Without a log the database is not in WAL mode (or is in memory), and
    // its commits sync the file themselves.
    sqlite3_file* log = QTRY(log_file());
    if (!log) return Unit{};
    return sync_file(log);
  }();
  sync_owed_ = !synced.ok();
  return synced;
}

DbResult<Unit> Connection::settle() {
  if (!sync_owed_) return Unit{};
  return sync_log();
}

DbResult<Unit> Connection::take_over_log() {
  sqlite3_file* log = QTRY(log_file());
  if (!log) return Unit{};
  sqlite3_int64 size = 0;
  if (int rc = log->pMethods->xFileSize(log, &size); rc != SQLITE_OK) return Err{DbError{sqlite3_errstr(rc)}};
  if (size > 0) sync_owed_ = true;
  return Unit{};
}

DbResult<Unit> Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Unit{};
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Err{DbError{std::move(text)}};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err{DbError{error_text()}};
  }
  if (!stmt) return Err{DbError{"the statement is empty"}};
  return Statement(this, stmt, {});
}

DbResult<Statement> Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      Statement s(this, it->stmt, std::move(it->sql));
      cache_.erase(it);
      return s;
    }
  }
  auto fresh = prepare(sql);
  if (!fresh.ok()) return fresh;
  Statement s = std::move(fresh).value();
  s.cache_key_ = std::string(sql);
  return s;
}

void Connection::give_back(std::string sql, sqlite3_stmt* stmt) {
  // Two uses of one statement at once each had their own; keep one.
  for (const auto& e : cache_) {
    if (e.sql == sql) {
      sqlite3_finalize(stmt);
      return;
    }
  }
  cache_.push_front(CacheEntry{std::move(sql), stmt});
  while (cache_.size() > kStatementCacheCapacity) {
    sqlite3_finalize(cache_.back().stmt);
    cache_.pop_back();
  }
}

// --- Transaction -------------------------------------------------------------

DbResult<Transaction> Transaction::begin(Connection& conn, const char* begin_sql) {
  QTRY(conn.exec(begin_sql));
  return Transaction(conn, "COMMIT", "ROLLBACK");
}

DbResult<Transaction> Transaction::savepoint(Connection& conn) {
  QTRY(conn.exec("SAVEPOINT mls_step"));
  // ROLLBACK TO keeps the savepoint open; RELEASE then ends it (and the
  // transaction, when the savepoint began one).
  return Transaction(conn, "RELEASE mls_step", "ROLLBACK TO mls_step; RELEASE mls_step");
}

DbResult<Unit> Transaction::commit() {
  auto r = conn_->exec(commit_sql_);
  // A failed commit leaves the work open; the destructor rolls it back.
  if (r.ok()) conn_ = nullptr;
  return r;
}

Transaction::~Transaction() {
  // A failure here means the work is already gone (SQLite rolled it back).
  if (conn_) (void)conn_->exec(rollback_sql_);
}

}  // namespace mls
