// A device file made by the previous release, whose groups kept their whole
// state in one row: opening it moves them into the row-per-change layout,
// and the group goes on as it would have: a late message of a past epoch, a
// message of the current one, and the pending commit with its change.
#include <gtest/gtest.h>

#include <fstream>

#include "core/history.h"
#include "core/tests/device_fixture.h"
#include "core/tests/forge.h"
#include "mls/stored_codecs.h"

namespace quorin::core {
namespace {

using namespace test;

std::vector<mls::Bytes> fixture_messages(const std::string &name = "previous-layout") {
  std::ifstream in(std::string(QUORIN_CORE_FIXTURES) + "/" + name + ".hex");
  std::vector<mls::Bytes> out;
  for (std::string line; std::getline(in, line);) {
    mls::Bytes b;
    for (size_t i = 0; i + 1 < line.size(); i += 2) b.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    out.push_back(std::move(b));
  }
  return out;
}

TEST_F(DeviceTest, GroupsOfThePreviousLayoutMoveToRows) {
  fs::copy_file(std::string(QUORIN_CORE_FIXTURES) + "/previous-layout.db", path("alice"));
  const std::vector<mls::Bytes> m = fixture_messages();  // bob's late and current messages, alice's pending commit
  ASSERT_EQ(m.size(), 3u);
  const mls::ByteView chat = mls::as_bytes("chat-1");

  auto alice = open("alice", dev("alice", "d1"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(count(*alice, "SELECT count(*) FROM mls_migration_history WHERE version = 5"), 1);
  EXPECT_EQ(count(*alice, "SELECT count(*) FROM mls_groups WHERE substr(state, 1, 1) = x'03'"), 1);
  EXPECT_EQ(count(*alice, "SELECT count(*) FROM mls_tree_nodes"), 3) << "two leaves and their parent";
  EXPECT_EQ(count(*alice, "SELECT count(*) FROM mls_past_epochs"), 3) << "epochs 0 to 2";

  EXPECT_EQ(*alice->epoch(chat), 3u);
  EXPECT_EQ(*alice->members(chat), (std::vector<DeviceRef>{dev("alice", "d1"), dev("bob", "d1")}));
  EXPECT_EQ(CORE_OK(alice->receive("chat-1", 4, 0, m[0], false))->body, bytes("late"));
  EXPECT_EQ(CORE_OK(alice->receive("chat-1", 5, 0, m[1], false))->body, bytes("now"));
  EXPECT_EQ(text(CORE_OK(alice->commit_accepted("chat-1", 6, 0)).body),
            R"({"epoch":4,"added":[],"removed":[],"change":"pending"})");

  // What the new layout wrote reads back the same.
  alice = open("alice", dev("alice", "d1"));
  EXPECT_EQ(*alice->epoch(chat), 4u);
  EXPECT_EQ(count(*alice, "SELECT count(*) FROM mls_past_epochs"), 4);
  EXPECT_EQ(*handled_through(*alice, "chat-1"), 6u);
}

// The group of chat-1 as the previous layout stored it in `file`, read
// without opening the device, which would move it.
std::unique_ptr<mls::detail::GroupState> previous_layout_group(const std::string &file) {
  sqlite3 *raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  mls::Connection conn(raw);
  std::string key = "PRAGMA key = \"x'";
  for (int i = 0; i < 32; ++i) key += "07";  // the tests' device key
  EXPECT_TRUE(conn.exec((key + "'\";").c_str()).ok());
  auto read = mls::detail::read_group(conn, mls::as_bytes("chat-1"));
  EXPECT_TRUE(read.ok() && *read) << (read.ok() ? "no group" : read.error().text);
  return read.ok() && *read ? std::move(**read) : nullptr;
}

// Every blob of every table of the device's database.
std::vector<mls::Bytes> stored_blobs(Client &c) {
  std::vector<std::pair<std::string, std::string>> columns;
  auto st = c.connection->prepare(
      "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'");
  while (*st->step()) columns.emplace_back(st->column_text(0), st->column_text(1));
  std::vector<mls::Bytes> out;
  for (const auto &[table, column] : columns) {
    auto rows = c.connection->prepare("SELECT " + column + " FROM " + table);
    while (*rows->step())
      if (rows->column_type(0) == SQLITE_BLOB) out.push_back(rows->column_blob(0));
  }
  return out;
}

// A file of the previous release in which the device sent messages it never
// recorded and made a commit that the service took but the device never
// heard of, and in which another member made messages in its name. Made with
// that release (the commit before own commits were kept as sent, 38ca438) by
// a small program: alice creates chat-1 and adds bob (accepted as 1); in
// epoch 1 she sends "mine 1a" and "mine 1b" and bob "late"; her commit with
// the change "first" is accepted as 5; in epoch 2 she sends "mine 2a" and
// "mine 2b" and makes a commit with the change "pending"; bob encrypts in her
// name an application message with her next key and a commit with the key
// her pending commit used (both signed with his own key), takes her commit
// and sends "after" in epoch 3. The .hex holds what the service logged as 2
// to 4 and 6 to 11, in order.
TEST_F(DeviceTest, APreviousReleasesOwnMessagesAndPendingCommitComeBackAsItsOwn) {
  fs::copy_file(std::string(QUORIN_CORE_FIXTURES) + "/unrecorded-sends.db", path("alice"));
  const std::vector<mls::Bytes> m = fixture_messages("unrecorded-sends");
  ASSERT_EQ(m.size(), 9u);
  const mls::ByteView chat = mls::as_bytes("chat-1");

  // What the previous layout kept and this release does not: the moved group
  // and every other row hold none of it.
  auto before = previous_layout_group(path("alice"));
  ASSERT_TRUE(before && before->epoch.secrets && before->pending_next());
  std::vector<mls::Bytes> consumed;
  for (const mls::EpochSecrets *e : {before->epoch.secrets.get(), before->pending_next()->next.secrets.get()})
    for (const mls::SecretBytes *secret : {&e->joiner_secret, &e->welcome_secret})
      if (!secret->empty()) consumed.emplace_back(secret->view().begin(), secret->view().end());
  consumed.emplace_back(before->epoch.secrets->encryption_secret.view().begin(),
                        before->epoch.secrets->encryption_secret.view().end());
  ASSERT_EQ(consumed.size(), 5u);

  auto alice = open("alice", dev("alice", "d1"));
  ASSERT_TRUE(alice);
  auto moved = stored_state(*alice, chat);
  ASSERT_TRUE(moved && moved->epoch.secrets && moved->pending_next());
  EXPECT_TRUE(moved->epoch.secrets->joiner_secret.empty() && moved->epoch.secrets->welcome_secret.empty() &&
              moved->epoch.secrets->encryption_secret.empty());
  EXPECT_TRUE(moved->pending_next()->next.secrets->joiner_secret.empty() &&
              moved->pending_next()->next.secrets->welcome_secret.empty());
  for (const mls::Bytes &blob : stored_blobs(*alice))
    for (const mls::Bytes &secret : consumed)
      EXPECT_TRUE(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()) == blob.end())
          << "a consumed secret is stored";

  const std::string notice(kOwnMessageNotice);
  const std::string not_sent = "mls: a message in this member's name that it did not send";
  const struct {
    uint64_t seq;
    EntryKind kind;
    std::string body;
  } expected[] = {
      {2, EntryKind::Undecryptable, notice},
      {3, EntryKind::Undecryptable, notice},
      {4, EntryKind::Message, "late"},
      {6, EntryKind::Undecryptable, notice},
      {7, EntryKind::Undecryptable, notice},
      {8, EntryKind::Undecryptable, not_sent},  // a key she never used
      {9, EntryKind::Undecryptable, not_sent},  // her commit's key, but not her commit
      {10, EntryKind::Commit, R"({"epoch":3,"added":[],"removed":[],"change":"pending"})"},
      {11, EntryKind::Message, "after"},
  };
  for (size_t i = 0; i < m.size(); ++i) {
    auto entry = CORE_OK(alice->receive("chat-1", expected[i].seq, 0, m[i], false));
    ASSERT_TRUE(entry) << expected[i].seq;
    EXPECT_EQ(entry->kind, expected[i].kind) << expected[i].seq << ": " << text(entry->body);
    EXPECT_EQ(text(entry->body), expected[i].body) << expected[i].seq;
    if (expected[i].seq == 9) {
      EXPECT_EQ(*alice->epoch(chat), 2u) << "the forged commit merged nothing";
    }
  }
  EXPECT_EQ(*alice->epoch(chat), 3u);
  EXPECT_EQ(*handled_through(*alice, "chat-1"), 11u);
  EXPECT_EQ(error_of(alice->commit_accepted("chat-1", 10, 0)), "invalid input: there is no pending commit");
}

}  // namespace
}  // namespace quorin::core
