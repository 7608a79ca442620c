// Fuzz target for the loader of a group's stored rows (a damaged or edited
// device file). Any rows must either fail to load with an error value or
// load into a group that then works: it exports, sends, commits and merges
// without a crash, and what it stored after that loads again. The input is
// the rows in the form of stored_rows.h; the seed writer dumps real groups in
// it.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/fuzz/stored_rows.h"
#include "mls/group.h"
#include "mls/storage.h"

namespace {

std::shared_ptr<mls::Connection> open_database() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) std::abort();
  auto conn = std::make_shared<mls::Connection>(db);
  if (!mls::Storage(conn).migrate()) std::abort();
  return conn;
}

// The seed writer's first device signs with this key.
const mls::SignatureKeyPair& signer() {
  static const mls::SignatureKeyPair key = *mls::SignatureKeyPair::from_seed(mls::Bytes(32, 1));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorin::fuzz;
  static const std::shared_ptr<mls::Connection> conn = open_database();
  auto rows = mls::decode<StoredRows>(mls::ByteView(data, size));
  if (!rows) return 0;
  if (!put_rows(*conn, *rows)) std::abort();
  // As opening a device does: groups of the earlier layout move to rows.
  if (!mls::store_groups_in_rows(*conn)) std::abort();

  auto loaded = mls::Group::load(conn, rows->group_id);
  if (!loaded || !*loaded) return 0;
  mls::Group& group = **loaded;
  (void)group.export_secret("fuzz", {}, 32);
  (void)group.export_pending_secret("fuzz", {}, 32);
  (void)group.group_info(signer(), true);
  (void)group.encrypt(signer(), mls::as_bytes("fuzz"));
  mls::CommitOptions options;
  options.force_path = true;
  if (group.commit(signer(), options)) (void)group.merge_pending_commit();

  // Whatever the group stored along the way is what this program writes.
  auto again = mls::Group::load(conn, rows->group_id);
  if (!again) {
    std::fprintf(stderr, "the stored group no longer loads: %s\n", again.error().text.c_str());
    std::abort();
  }
  if (!*again) std::abort();
  return 0;
}
