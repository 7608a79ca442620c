// WriteTransaction: the one transaction of a device operation that writes.
// It begins with "BEGIN IMMEDIATE" (the database's write lock taken at
// once), commits only when told to, and otherwise rolls back when it goes;
// a rollback also empties the device's group cache, so no group in memory
// keeps a change that the database no longer has.
//
// The database runs in WAL mode at synchronous NORMAL: a commit is in the
// log, safe from a killed process, but reaches the disk only at the next
// checkpoint. An operation whose result leaves the device, or that settles
// what the device itself sent, must not answer before its commit is on the
// disk: its transaction is durable, and committing it syncs the log once,
// which makes it and every commit before it durable. Whether a transaction
// is durable can be decided at its start or raised while it runs (receiving
// learns only by processing that a message was this device's own commit).
//
// A sync that fails leaves the commits it was for in the file but perhaps
// not on the disk, and the operation fails. Asked again, an operation may
// find its work already stored and answer from it; so while a sync is owed,
// a durable operation makes the earlier commits durable before it does
// anything else (`settle`), and gives no answer, not even a refusal, until
// that has succeeded.
//
// A transaction belongs to one operation on one thread, under the device
// registry's lock.
#pragma once

#include <map>

#include "core/client.h"
#include "core/error.h"
#include "mls/connection.h"

namespace quorin::core {

enum class Durability {
  normal,  // what the service can give back: the next checkpoint is soon enough
  synced,  // on the disk before the operation answers
};

class WriteTransaction {
 public:
  // "BEGIN IMMEDIATE" on the device's connection; a durable transaction
  // settles what an earlier failed sync left first.
  static CoreResult<WriteTransaction> begin(Client& client, Durability durability);
  // A transaction on a connection that has no device yet (identity
  // creation), begun with `begin_sql`; nothing is cached to empty.
  static CoreResult<WriteTransaction> begin(mls::Connection& conn, const char* begin_sql, Durability durability);

  WriteTransaction(WriteTransaction&& o) noexcept;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  WriteTransaction(const WriteTransaction&) = delete;
  ~WriteTransaction();

  // From now on the commit is synced.
  void make_durable() { durability_ = Durability::synced; }
  bool durable() const { return durability_ == Durability::synced; }

  // "COMMIT", then for a durable transaction one sync of the log. A failed
  // COMMIT rolls back (emptying the group cache). A failed sync leaves the
  // work committed but perhaps not on the disk: the operation fails with
  // Storage all the same and its result must not be handed out.
  CoreResult<Unit> commit();

 private:
  static CoreResult<WriteTransaction> start(mls::Connection& conn, const char* begin_sql, Durability durability,
                                            std::map<mls::Bytes, mls::Group>* groups);
  WriteTransaction(mls::Connection& conn, std::map<mls::Bytes, mls::Group>* groups, Durability durability)
      : conn_(&conn), groups_(groups), durability_(durability) {}
  void roll_back();

  mls::Connection* conn_;                     // null once committed or rolled back
  std::map<mls::Bytes, mls::Group>* groups_;  // the cache a rollback empties, or null
  Durability durability_;
};

// Runs `op` (returning a CoreResult) in one transaction and commits it when
// `op` succeeds; a failure of either rolls everything back.
template <typename Op>
auto in_transaction(Client& client, Durability durability, Op&& op) -> decltype(op()) {
  auto tx = QTRY(WriteTransaction::begin(client, durability));
  auto result = QTRY(op());
  QTRY(tx.commit());
  return result;
}

// Makes every commit of the device durable when a sync is owed (a durable
// operation that failed at its sync, or commits an earlier process left in
// the log); otherwise does nothing. Called with no transaction open, by a
// durable operation before it answers from what is already stored.
CoreResult<Unit> settle(mls::Connection& conn);

// For the power-loss test only: with false, durable transactions skip their
// sync, as if every operation ran at synchronous NORMAL.
void set_durable_commits_for_testing(bool on);

}  // namespace quorin::core
