#include "core/transaction.h"

#include <atomic>

namespace quorin::core {

namespace {

std::atomic<bool> g_sync_durable{true};

CoreError storage_error(mls::DbError e) { return CoreError::storage(std::move(e.text)); }

// Runs a statement without parameters or rows from the connection's cache.
mls::DbResult<Unit> run_cached(mls::Connection& conn, const char* sql) {
  auto st = QTRY(conn.cached(sql));
  return st.run();
}

}  // namespace

void set_durable_commits_for_testing(bool on) { g_sync_durable = on; }

CoreResult<Unit> settle(mls::Connection& conn) {
  if (g_sync_durable) QTRY_MAP(conn.settle(), storage_error);
  return Unit{};
}

CoreResult<WriteTransaction> WriteTransaction::begin(Client& client, Durability durability) {
  return start(*client.connection, "BEGIN IMMEDIATE", durability, &client.groups);
}

CoreResult<WriteTransaction> WriteTransaction::begin(mls::Connection& conn, const char* begin_sql,
                                                     Durability durability) {
  return start(conn, begin_sql, durability, nullptr);
}

CoreResult<WriteTransaction> WriteTransaction::start(mls::Connection& conn, const char* begin_sql,
                                                     Durability durability, std::map<mls::Bytes, mls::Group>* groups) {
  if (durability == Durability::synced) QTRY(settle(conn));
  QTRY_MAP(run_cached(conn, begin_sql), storage_error);
  return WriteTransaction(conn, groups, durability);
}

WriteTransaction::WriteTransaction(WriteTransaction&& o) noexcept
    : conn_(o.conn_), groups_(o.groups_), durability_(o.durability_) {
  o.conn_ = nullptr;
}

WriteTransaction::~WriteTransaction() {
  if (conn_) roll_back();
}

void WriteTransaction::roll_back() {
  // A failure here means the work is already gone (SQLite rolled it back).
  (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
  // Groups in memory may hold changes the rollback just took out of the
  // database; the next use loads them again as the database has them.
  if (groups_) groups_->clear();
}

CoreResult<Unit> WriteTransaction::commit() {
  if (auto done = run_cached(*conn_, "COMMIT"); !done.ok()) {
    roll_back();
    return Err{storage_error(std::move(done).error())};
  }
  mls::Connection& conn = *conn_;
  conn_ = nullptr;
  if (durable() && g_sync_durable) QTRY_MAP(conn.sync_log(), storage_error);
  return Unit{};
}

}  // namespace quorin::core
