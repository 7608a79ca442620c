// The device registry and its commands over an in-memory keychain: the name
// rule, keys in the keychain, file-system failures, and the frame of commands
// on an open device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "devices/device_commands.h"
#include "devices/registry.h"
#include "keychain/memory_store.h"
#include "lib/app_id.h"

namespace quorin::bridge {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using keychain::KeychainError;
using keychain::KeychainResult;

// The in-memory store with faults switched on per operation.
class FaultyStore : public keychain::MemoryKeychainStore {
 public:
  // Each fault, while set, makes the matching operation return that error without reaching the
  // memory store; reset() restores normal behaviour.
  std::optional<KeychainError> read_fault, write_fault, remove_fault;
  KeychainResult<mls::SecretBytes> read(std::string_view s, std::string_view a) override {
    if (read_fault) return Err{*read_fault};
    return MemoryKeychainStore::read(s, a);
  }
  KeychainResult<Unit> write(std::string_view s, std::string_view a, mls::ByteView d,
                             keychain::DataKind k) override {
    if (write_fault) return Err{*write_fault};
    return MemoryKeychainStore::write(s, a, d, k);
  }
  KeychainResult<Unit> remove(std::string_view s, std::string_view a) override {
    if (remove_fault) return Err{*remove_fault};
    return MemoryKeychainStore::remove(s, a);
  }
};

class DeviceCommands : public ::testing::Test {
 protected:
  // data_ is created but its devices folder is not, so tests can check whether an open created the
  // folder, or put a file in its place.
  void SetUp() override {
    data_ = fs::temp_directory_path() / fmt::format("registry-test-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_);
    store_ = std::make_shared<FaultyStore>();
    state_.keychain = store_;
    state_.devices = std::make_shared<DeviceRegistry>(data_ / "devices", store_);
    register_device_commands(table_);
  }
  void TearDown() override { fs::remove_all(data_); }

  std::pair<bool, std::string> call(std::string cmd, const J& args) {
    auto p = std::make_shared<std::promise<ipc::Answer>>();
    auto f = p->get_future();
    // Unlike the core tests, the args go in directly as a JsonBody, without a round trip through
    // JSON text.
    ipc::Request r{std::move(cmd), ipc::JsonBody{args, {}}, [p](ipc::Answer a) { p->set_value(std::move(a)); }};
    EXPECT_TRUE(ipc::invoke_handler(table_, state_, pool_, std::move(r)));
    auto a = f.get();
    return {a.ok, a.json};
  }
  std::pair<bool, std::string> open(const std::string& name, const char* user = "alice", const char* dev = "d1") {
    return call("core_open_device", {{"name", name}, {"userId", user}, {"deviceId", dev}});
  }
  static std::pair<bool, std::string> ids(const char* user, const char* dev) {
    return {true, J{{"userId", user}, {"deviceId", dev}}.dump()};
  }
  static std::pair<bool, std::string> error(const char* code, const std::string& message) {
    return {false, J{{"code", code}, {"message", message}}.dump()};
  }
  // The count is read under the registry lock.
  size_t open_count() { return state_.devices->lock().open_count(); }
  fs::path db(const std::string& name) { return data_ / "devices" / (name + ".db"); }
  // The base-class read bypasses read_fault, so stored keys can be checked while a fault is set.
  // The item lives under the app identifier, with the account "device-database." followed by the
  // device name.
  KeychainResult<mls::SecretBytes> stored_key(const std::string& name) {
    return store_->MemoryKeychainStore::read(kAppIdentifier, "device-database." + name);
  }

  fs::path data_;
  std::shared_ptr<FaultyStore> store_;
  ipc::CommandTable table_;
  ipc::ManagedState state_;
  asio::thread_pool pool_{4};
};

TEST_F(DeviceCommands, NameRule) {
  const auto refused = error("invalid_input", "invalid input: a device name is 1 to 64 letters, digits, '-' or '_'");
  // 6 + 58 = 64 bytes, the longest name allowed.
  const std::string long_ok = "aZ09-_" + std::string(58, 'x');  // 64 bytes
  struct Case {
    std::string name;
    bool ok;
  };
  // Refused: empty, 65 bytes, a dot, a two-byte non-ASCII letter, a space, and a path with "../".
  // Accepted: the 64-byte name and a mix of letters, digits, '-' and '_'.
  const Case cases[] = {
      {"", false}, {std::string(65, 'a'), false}, {"a.b", false}, {"caf\xc3\xa9", false},
      {"a b", false}, {"../x", false}, {long_ok, true}, {"mls-42_x", true},
  };
  for (const auto& k : cases) {
    if (k.ok) {
      EXPECT_EQ(open(k.name), ids("alice", "d1")) << k.name;
      EXPECT_TRUE(fs::exists(db(k.name))) << k.name;
      // Deleting an accepted name removes its database file.
      EXPECT_EQ(call("core_delete_device", {{"name", k.name}}), std::make_pair(true, std::string("null")));
      EXPECT_FALSE(fs::exists(db(k.name))) << k.name;
    } else {
      EXPECT_EQ(open(k.name), refused) << k.name;
      EXPECT_EQ(call("core_delete_device", {{"name", k.name}}), refused) << k.name;
      // Closing applies no rule.
      EXPECT_EQ(call("core_close_device", {{"name", k.name}}), std::make_pair(true, std::string("null")));
    }
  }
  // Refused names never reach the keychain, and delete removed the keys of accepted names, so no
  // items are left and nothing is open.
  EXPECT_EQ(store_->size(), 0u);
  EXPECT_EQ(open_count(), 0u);
}

// The name is checked first: "a.b" with empty ids reports the name error. Neither refusal writes a
// key or creates the devices folder.
TEST_F(DeviceCommands, EmptyIdsAreRefusedAfterTheName) {
  EXPECT_EQ(open("main", "", "d1"),
            error("invalid_input", "invalid input: user and device ids must not be empty"));
  EXPECT_EQ(open("a.b", "", ""), error("invalid_input", "invalid input: a device name is 1 to 64 letters, digits, '-' or '_'"));
  EXPECT_EQ(store_->size(), 0u);
  EXPECT_FALSE(fs::exists(data_ / "devices"));
}

TEST_F(DeviceCommands, KeyOfTheWrongLengthIsReplaced) {
  // A new device whose keychain item holds 16 bytes gets a fresh 32-byte key.
  ASSERT_TRUE(store_->write(kAppIdentifier, "device-database.fresh", mls::Bytes(16, 1), keychain::DataKind::Bytes).ok());
  EXPECT_EQ(open("fresh"), ids("alice", "d1"));
  EXPECT_EQ(stored_key("fresh")->size(), 32u);

  // An existing database then no longer opens, and the fresh key stays.
  EXPECT_EQ(open("main"), ids("alice", "d1"));
  EXPECT_EQ(call("core_close_device", {{"name", "main"}}).first, true);
  ASSERT_TRUE(store_->write(kAppIdentifier, "device-database.main", mls::Bytes(16, 1), keychain::DataKind::Bytes).ok());
  const auto wrong_key = error("database_key", "the database key does not open this device's database");
  // The 16-byte key is replaced by a fresh 32-byte key, which cannot open the existing database,
  // so the open fails with database_key.
  EXPECT_EQ(open("main"), wrong_key);
  auto replaced = stored_key("main");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->size(), 32u);
  // A second open keeps the key written by the first replacement instead of replacing it again,
  // and still fails.
  EXPECT_EQ(open("main"), wrong_key);
  EXPECT_TRUE(*stored_key("main") == *replaced);
  EXPECT_EQ(open_count(), 1u);  // "fresh" only
}

// Either a failed read or a failed write of the key answers the keychain error. No folder is
// created and nothing is opened.
TEST_F(DeviceCommands, KeychainFailuresStopTheOpenBeforeAnyFile) {
  const KeychainError locked{KeychainError::Kind::Locked, "the keyring is locked"};
  store_->read_fault = locked;
  EXPECT_EQ(open("main"), error("keychain", "keychain: the keyring is locked"));
  store_->read_fault.reset();
  store_->write_fault = locked;
  EXPECT_EQ(open("main"), error("keychain", "keychain: the keyring is locked"));
  store_->write_fault.reset();
  EXPECT_FALSE(fs::exists(data_ / "devices"));
  EXPECT_EQ(open_count(), 0u);
  // A missing key is no failure: the device opens with a new one.
  EXPECT_EQ(open("main"), ids("alice", "d1"));
}

TEST_F(DeviceCommands, DevicesFolderThatCannotBeCreated) {
  { std::ofstream(data_ / "devices") << "a file in the way"; }
  // The storage error carries the operating-system text alone, with no "storage:" prefix.
  EXPECT_EQ(open("main"), error("storage", "Not a directory (os error 20)"));
  // The key was stored before the folder was made, and stays.
  EXPECT_EQ(stored_key("main")->size(), 32u);
  EXPECT_EQ(open_count(), 0u);
}

// Delete removes the database, then -wal, then -shm, then the key, and stops at the first failure.
TEST_F(DeviceCommands, DeleteStopsAtAFileItCannotRemove) {
  ASSERT_EQ(open("main"), ids("alice", "d1"));
  ASSERT_EQ(call("core_close_device", {{"name", "main"}}).first, true);
  // A -wal that is a non-empty folder cannot be unlinked; the -shm after it
  // and the key stay.
  fs::create_directories(data_ / "devices" / "main.db-wal" / "x");
  { std::ofstream(data_ / "devices" / "main.db-shm") << "shm"; }
  // The database is already gone, but -shm and the key remain after the -wal failure.
  EXPECT_EQ(call("core_delete_device", {{"name", "main"}}), error("storage", "Is a directory (os error 21)"));
  EXPECT_FALSE(fs::exists(db("main")));
  EXPECT_TRUE(fs::exists(data_ / "devices" / "main.db-shm"));
  EXPECT_TRUE(stored_key("main").ok());

  fs::remove_all(data_ / "devices" / "main.db-wal");
  store_->remove_fault = KeychainError::other("denied");
  // With -wal cleared, the files are all removed before the keychain remove fails, so -shm is gone
  // while the key is kept.
  EXPECT_EQ(call("core_delete_device", {{"name", "main"}}), error("keychain", "keychain: denied"));
  store_->remove_fault.reset();
  EXPECT_FALSE(fs::exists(data_ / "devices" / "main.db-shm"));
  // A further delete succeeds even though the files are already missing, and the key is then gone.
  EXPECT_EQ(call("core_delete_device", {{"name", "main"}}), std::make_pair(true, std::string("null")));
  EXPECT_TRUE(stored_key("main").error().missing());
}

TEST_F(DeviceCommands, FrameOfCommandsOnAnOpenDevice) {
  auto& reg = *state_.devices;
  // On a name that is not open, with_open_device answers the not-open error without running the
  // body.
  auto not_open = with_open_device(reg, "main", [](core::Client&) -> ipc::Outcome { return std::string("1"); });
  ASSERT_FALSE(not_open.ok());
  EXPECT_EQ(ipc::serialize_desktop_error(std::get<ipc::DesktopError>(not_open.error().what)),
            R"({"code":"invalid_input","message":"invalid input: device main is not open"})");

  ASSERT_EQ(open("main"), ids("alice", "d1"));
  auto ran = with_open_device(reg, "main", [](core::Client& c) -> ipc::Outcome { return c.device.display(); });
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(*ran, "alice/d1");

  // An exception out of a body closes the device rather than keep a Client
  // in an unknown state.
  auto threw = with_open_device(reg, "main", [](core::Client& c) -> ipc::Outcome {
    c.groups.clear();
    throw std::runtime_error("half done");
  });
  ASSERT_FALSE(threw.ok());
  EXPECT_EQ(ipc::serialize_desktop_error(std::get<ipc::DesktopError>(threw.error().what)),
            R"({"code":"storage","message":"storage: device main was closed after an internal failure: half done"})");
  EXPECT_EQ(open_count(), 0u);
  // The device opens again from its file.
  EXPECT_EQ(open("main"), ids("alice", "d1"));
}

// Eight opens of one name race on separate threads; all get the same ids, one Client is open, and
// only one key is written.
TEST_F(DeviceCommands, ConcurrentOpensOfOneNameMakeOneClient) {
  std::vector<std::future<std::pair<bool, std::string>>> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(std::async(std::launch::async, [this] { return open("main"); }));
  for (auto& a : answers) EXPECT_EQ(a.get(), ids("alice", "d1"));
  EXPECT_EQ(open_count(), 1u);
  EXPECT_EQ(store_->size(), 1u);
}

}  // namespace
}  // namespace quorin::bridge
