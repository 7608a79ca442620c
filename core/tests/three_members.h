// Three devices in one chat, for tests of what a hostile or foreign member
// could send: alice is the device under test, bob and carol send. Whatever
// is refused must be stored as undecryptable and leave alice's group as it
// was; genuine messages must still go through afterwards.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "core/commit.h"
#include "core/history.h"
#include "core/process.h"
#include "core/tests/device_fixture.h"

namespace quorin::core::test {

// The value of a CoreResult, in helpers that return a value; a failure ends
// the test with the error's text.
template <typename R>
auto must(R &&r, const char *what) {
  if (!r.ok()) throw std::runtime_error(fmt::format("{}: {}", what, error_of(r)));
  return std::move(r).value();
}
#define MUST(expr) must((expr), #expr)

// Alice, bob and carol in the chat's group at epoch 2 (leaves 0, 1 and 2).
class ThreeMemberChat : public ChatTest {
 public:
  using ChatTest::alice_;
  using ChatTest::bob_;
  using ChatTest::chat_group;
  using ChatTest::message_from;
  using ChatTest::open;

  void SetUp() override {
    ChatTest::SetUp();
    carol_ = open("carol", dev("carol", "d1"));
    ASSERT_TRUE(carol_);
    const CommitBundle add = CORE_OK(alice_->add_members(chat_group(), {CORE_OK(carol_->key_package())}));
    CORE_OK(alice_->commit_accepted(kChat, 2, 0));
    ASSERT_EQ(CORE_OK(process_message(*bob_, add.commit)).kind_text(), "commit");
    CORE_OK(carol_->join_chat(kChat, *add.welcome, 2));
  }

  mls::Group &engine(Client &c) { return **group_for(c, chat_group()); }

  // A fresh key package of `device`, from a database of its own in `file`.
  mls::KeyPackage key_package_of(const std::string &file, const DeviceRef &device) {
    auto c = open(file, device);
    return *parse_key_package(MUST(c->key_package()));
  }

  struct Seen {
    uint64_t epoch;
    std::vector<DeviceRef> members;
    friend bool operator==(const Seen &, const Seen &) = default;
  };
  Seen seen(Client &c) { return {*c.epoch(chat_group()), *c.members(chat_group())}; }

  // The message is refused with `error` on receipt, which stores an
  // undecryptable entry, and again when processed on its own; neither moves
  // the group.
  void expect_refused(const mls::Bytes &message, const std::string &error) {
    const Seen before = seen(*alice_);
    const uint64_t seq = next_seq_++;
    auto entry = alice_->receive(kChat, seq, 7, message, false);
    ASSERT_TRUE(entry.ok()) << error_of(entry);
    ASSERT_TRUE(*entry);
    EXPECT_EQ(**entry, (HistoryEntry{std::string(kChat), seq, EntryKind::Undecryptable, std::nullopt, std::nullopt, 7,
                                     bytes(error), std::nullopt, false}));
    EXPECT_EQ(*handled_through(*alice_, kChat), seq);
    EXPECT_EQ(seen(*alice_), before);
    EXPECT_EQ(error_of(process_message(*alice_, message)), error);
    EXPECT_EQ(seen(*alice_), before);
  }

  // A genuine message and a genuine commit from `from` still process.
  void expect_genuine_from(Client &from) {
    const uint64_t epoch = *alice_->epoch(chat_group());
    auto said = CORE_OK(process_message(*alice_, message_from(from, "still here")));
    const auto *app = std::get_if<ProcessOutcome::Application>(&said.value);
    ASSERT_TRUE(app) << said.kind_text();
    EXPECT_EQ(app->sender, from.device);
    EXPECT_EQ(app->plaintext, bytes("still here"));
    const mls::Bytes commit = CORE_OK(from.commit_change(chat_group(), {}, {}, {})).commit;
    CORE_OK(merge_pending_commit(from, chat_group()));
    EXPECT_EQ(CORE_OK(process_message(*alice_, commit)).kind_text(), "commit");
    EXPECT_EQ(*alice_->epoch(chat_group()), epoch + 1);
  }

  std::unique_ptr<Client> carol_;
  uint64_t next_seq_ = 3;  // of the next message alice receives
};

}  // namespace quorin::core::test
