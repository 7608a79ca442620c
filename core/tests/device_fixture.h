// Open devices in a temporary folder for the device-core tests: each device
// is its own database file, opened like the registry opens it.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/client.h"
#include "core/group.h"
#include "core/store.h"

namespace quorin::core::test {

namespace fs = std::filesystem;

inline DeviceRef dev(const char* user, const char* device) { return *DeviceRef::make(user, device); }
inline mls::Bytes bytes(std::string_view s) { return mls::Bytes(s.begin(), s.end()); }
inline std::string text(const mls::Bytes& b) { return std::string(b.begin(), b.end()); }

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("core-{}-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_suite()->name(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& file) const { return (dir_ / (file + ".db")).string(); }

  // Opens (or reopens) the device stored in `file`.
  std::unique_ptr<Client> open(const std::string& file, const DeviceRef& device) {
    auto c = open_store(path(file), device, mls::Bytes(32, 7));
    EXPECT_TRUE(c.ok()) << core_error_message(c.error());
    if (!c.ok()) return nullptr;
    return std::make_unique<Client>(std::move(c).value());
  }

  static int64_t count(Client& c, const std::string& sql) {
    auto st = c.connection->prepare(sql);
    EXPECT_TRUE(st.ok()) << st.error().text;
    EXPECT_TRUE(*st->step()) << sql;
    return st->column_int64(0);
  }
  static void exec(Client& c, const std::string& sql) {
    auto r = c.connection->exec(sql.c_str());
    ASSERT_TRUE(r.ok()) << r.error().text;
  }

  fs::path dir_;
};

// The value of a CoreResult; on failure the test stops with the error's text
// (for use in functions returning void).
#define CORE_OK(expr)                                                                          \
  ({                                                                                           \
    auto&& core_ok_ = (expr);                                                                  \
    if (!core_ok_.ok()) GTEST_FAIL() << #expr << ": " << core_error_message(core_ok_.error()); \
    std::move(core_ok_).value();                                                               \
  })

// The display text of a CoreResult's error ("" when it succeeded).
template <typename R>
std::string error_of(const R& r) {
  return r.ok() ? std::string() : core_error_message(r.error());
}

// Two devices in one chat: alice creates the chat's group and adds bob,
// whose key package she takes; her commit is accepted as sequence number 1
// and bob joins through it.
class ChatTest : public DeviceTest {
 protected:
  static constexpr std::string_view kChat = "chat-1";
  static mls::ByteView chat_group() { return mls::as_bytes(kChat); }

  void SetUp() override {
    DeviceTest::SetUp();
    alice_ = open("alice", dev("alice", "d1"));
    bob_ = open("bob", dev("bob", "d1"));
    ASSERT_TRUE(alice_ && bob_);
    ASSERT_NO_FATAL_FAILURE(start_chat());
  }

  void start_chat() {
    CORE_OK(alice_->create_group(chat_group()));
    const mls::Bytes kp = CORE_OK(bob_->key_package());
    const CommitBundle added = CORE_OK(alice_->add_members(chat_group(), {kp}));
    ASSERT_TRUE(added.welcome);
    CORE_OK(alice_->commit_accepted(kChat, 1, 1000));
    CORE_OK(bob_->join_chat(kChat, *added.welcome, 1));
  }

  // An application message from `from` in the chat.
  mls::Bytes message_from(Client& from, std::string_view text) {
    auto m = from.encrypt(chat_group(), mls::as_bytes(text));
    EXPECT_TRUE(m.ok()) << error_of(m);
    return m.ok() ? *m : mls::Bytes();
  }

  std::unique_ptr<Client> alice_, bob_;
};

}  // namespace quorin::core::test
