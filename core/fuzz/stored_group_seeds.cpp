// Writes seeds for the stored-state fuzz target: the rows of real groups at
// the points where they hold the most kinds of state (a lone creator, a
// joiner, ratchets with skipped keys, past epochs, a held proposal, a pending
// commit, a removed member), one file each, and, when given the device file
// of the previous release, its groups in the earlier layout.
//
//   stored_group_seeds <output folder> [<device file of the previous layout>]
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/fuzz/stored_rows.h"
#include "mls/group.h"
#include "mls/storage.h"

namespace {

using namespace mls;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "stored_group_seeds: %s\n", what.c_str());
  std::exit(1);
}

template <typename R>
auto must(R&& r, const char* what) {
  if (!r) fail(what);
  return std::move(r).value();
}

struct Device {
  std::shared_ptr<Connection> conn;
  SignatureKeyPair signer;
  Credential credential;
  std::optional<Group> group;

  Device(const char* name, uint8_t seed) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      fail("cannot open a database");
    conn = std::make_shared<Connection>(db);
    must(Storage(conn).migrate(), "migrate");
    signer = must(SignatureKeyPair::from_seed(Bytes(32, seed)), "signer");
    credential = Credential::basic(Bytes(name, name + std::char_traits<char>::length(name)));
  }
  KeyPackage key_package() { return must(create_key_package(*conn, signer, credential, {}), "key package"); }
  void join(const MLSMessage& welcome) {
    auto staged = must(stage_welcome(conn, std::get<Welcome>(welcome.body), {}, std::nullopt, false), "welcome");
    group.emplace(must(Group::join(conn, std::move(staged)), "join"));
  }
  MLSMessage send(const char* text) { return must(group->encrypt(signer, as_bytes(text)), "encrypt"); }
  void receive(const MLSMessage& m) {
    auto p = must(group->process_message(m), "process");
    if (p.kind == MessageKind::staged_commit) must(group->merge_staged_commit(std::move(*p.staged_commit)), "merge");
    if (p.kind == MessageKind::proposal) must(group->store_pending_proposal(*p.proposal), "proposal");
  }
};

int seeds = 0;
void write_seed(const std::filesystem::path& dir, const char* name, const quorin::fuzz::StoredRows& rows) {
  const Bytes bytes = must(encode(rows), "encode");
  std::ofstream(dir / (std::to_string(seeds++) + "-" + name), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void dump(const std::filesystem::path& dir, Device& d, const char* name) {
  write_seed(dir, name, must(quorin::fuzz::get_rows(*d.conn, d.group->group_id()), "rows"));
}

// The groups of a device file of the previous release, as they are stored
// there, whole in their row (its key is the one the tests open it with).
void dump_previous_layout(const std::filesystem::path& dir, const char* file) {
  sqlite3* db = nullptr;
  // Immutable: nothing is written beside the file, not even a shared-memory index.
  if (sqlite3_open_v2(("file:" + std::string(file) + "?immutable=1").c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
    fail("cannot open the device file");
  Connection conn(db);
  std::string key = "PRAGMA key = \"x'";
  for (int i = 0; i < 32; ++i) key += "07";
  must(conn.exec((key + "'\"").c_str()), "key");
  auto st = must(conn.prepare("SELECT group_id, state, ratchets, past_epochs FROM mls_groups"), "select");
  while (must(st.step(), "step"))
    write_seed(dir, "previous-layout",
               quorin::fuzz::StoredRows{st.column_blob(0), st.column_blob(1), st.column_blob(2), st.column_blob(3), {}, {}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: stored_group_seeds <output folder> [<device file of the previous layout>]");
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);

  Device a("alice", 1), b("bob", 2), c("carol", 3);
  a.group.emplace(must(Group::create(a.conn, as_bytes("chat"), {}, a.signer, a.credential, {}), "create"));
  dump(dir, a, "created");
  auto added = must(a.group->add_members(a.signer, {b.key_package(), c.key_package()}), "add");
  must(a.group->merge_pending_commit(), "merge");
  b.join(*added.welcome);
  c.join(*added.welcome);
  dump(dir, b, "joined");

  // Bob's messages read out of order: alice keeps the keys she skipped.
  const MLSMessage first = b.send("one"), second = b.send("two"), third = b.send("three");
  a.receive(third);
  a.receive(first);
  a.send("four");
  dump(dir, a, "ratchets");

  // Two commits: past epochs whose late messages still open.
  const MLSMessage late = c.send("late");
  auto commit = must(b.group->commit(b.signer, CommitOptions{}), "commit");
  must(b.group->merge_pending_commit(), "merge");
  a.receive(commit.commit);
  c.receive(commit.commit);
  a.receive(late);
  a.receive(second);
  dump(dir, a, "past-epochs");

  // A proposal held for the next commit.
  auto proposal = must(c.group->propose(c.signer, Proposal{Remove{1}}), "propose");
  a.receive(proposal);
  b.receive(proposal);
  dump(dir, a, "held-proposal");

  // Alice's own commit, pending; then merged, removing bob.
  auto own = must(a.group->commit(a.signer, CommitOptions{}), "own commit");
  dump(dir, a, "pending-commit");
  must(a.group->merge_pending_commit(), "merge own");
  b.receive(own.commit);
  dump(dir, b, "removed");
  dump(dir, a, "after-removal");

  if (argc > 2) dump_previous_layout(dir, argv[2]);
  std::printf("%d seeds in %s\n", seeds, dir.c_str());
  return 0;
}
