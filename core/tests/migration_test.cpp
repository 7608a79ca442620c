// A device file made by the previous release, whose groups kept their whole
// state in one row: opening it moves them into the row-per-change layout,
// and the group goes on as it would have: a late message of a past epoch, a
// message of the current one, and the pending commit with its change.
#include <gtest/gtest.h>

#include <fstream>

#include "core/history.h"
#include "core/tests/device_fixture.h"

namespace quorin::core {
namespace {

using namespace test;

std::vector<mls::Bytes> fixture_messages() {
  std::ifstream in(std::string(QUORIN_CORE_FIXTURES) + "/previous-layout.hex");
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

}  // namespace
}  // namespace quorin::core
