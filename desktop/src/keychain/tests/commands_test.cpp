// The keychain commands over the in-memory store: the key rule, the three
// commands' answers, and store failures.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "ipc/invoke.h"
#include "keychain/commands.h"
#include "keychain/memory_store.h"
#include "lib/app_id.h"

namespace quorin::keychain {
namespace {

// A store whose every operation fails with one error.
class FailingStore : public KeychainStore {
 public:
  // Keeps a copy of the error and returns it from read, write and remove alike, so each command's
  // mapping of a store failure can be checked with every store call failing the same way.
  explicit FailingStore(KeychainError e) : e_(std::move(e)) {}
  KeychainResult<mls::SecretBytes> read(std::string_view, std::string_view) override { return Err{e_}; }
  KeychainResult<Unit> write(std::string_view, std::string_view, mls::ByteView, DataKind) override {
    return Err{e_};
  }
  KeychainResult<Unit> remove(std::string_view, std::string_view) override { return Err{e_}; }

 private:
  KeychainError e_;
};

// Runs the keychain commands against a given store through the real dispatch path, with handlers
// running on a pool of two threads rather than on the test thread.
struct Harness {
  ipc::CommandTable table;
  ipc::ManagedState state;
  asio::thread_pool pool{2};

  explicit Harness(std::shared_ptr<KeychainStore> store) {
    register_keychain_commands(table);
    state.keychain = std::move(store);
  }
  // The answer as (ok, JSON text).
  std::pair<bool, std::string> call(std::string cmd, const nlohmann::ordered_json& args) {
    // The promise carries the answer from the callback back to the test thread. Capturing p by
    // reference holds because f.get() blocks until set_value has run, and that happens before p
    // leaves scope.
    std::promise<ipc::Answer> p;
    auto f = p.get_future();
    ipc::Request r{std::move(cmd), ipc::JsonBody{args, {}}, [&p](ipc::Answer a) { p.set_value(std::move(a)); }};
    EXPECT_TRUE(ipc::invoke_handler(table, state, pool, std::move(r)));
    auto a = f.get();
    return {a.ok, a.json};
  }
};

// Builds the exact JSON text of a key refusal, with code before message as ordered_json keeps
// them. `quoted` must already be quoted: refusal(R"("x")") yields a message ending in not "x".
std::string refusal(std::string_view quoted) {
  return nlohmann::ordered_json{
      {"code", "invalid_input"},
      {"message", fmt::format("invalid input: the keychain only holds the app's own keys, not {}", quoted)}}
      .dump();
}

TEST(KeychainKey, Rule) {
  auto store = std::make_shared<MemoryKeychainStore>();
  struct Case {
    std::string key;
    bool admitted;
  };
  // The cases bound a key to 6 through 64 bytes with the exact lowercase prefix "zorv.". After the
  // prefix, letters, digits, dots and underscores pass, while a hyphen, a space or ø is refused.
  const Case cases[] = {
      {"zorv.", false},                      // the prefix alone: 5 bytes
      {"zorv.a", true},                      // 6 bytes
      {"zorv." + std::string(59, 'x'), true},   // 64 bytes
      {"zorv." + std::string(60, 'x'), false},  // 65 bytes
      {"zorv.mls.device", true},
      {"zorv.token", true},
      {"zorv.user_42", true},
      {"zorv.a-b", false},
      {"zorv.a b", false},
      {"Zorv.token", false},
      {"zorv.tøken", false},
      {"device-database.main", false},       // device keys are out of reach
      {"zorvx.token", false},
      {"", false},
  };
  for (const auto& k : cases) {
    auto r = check_keychain_key(store, k.key);
    EXPECT_EQ(r.ok(), k.admitted) << k.key;
    // An admitted key keeps the app identifier as service and the key itself as account. A refused
    // key's serialized error must match refusal() built from quoted_literal of the same key.
    if (r.ok()) {
      EXPECT_EQ(r->service(), kAppIdentifier);
      EXPECT_EQ(r->account(), k.key);
    } else {
      EXPECT_EQ(ipc::serialize_desktop_error(r.error()), refusal(quoted_literal(k.key))) << k.key;
    }
  }
}

TEST(KeychainKey, QuotedLikeAStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"zorv.a b", R"("zorv.a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"\xc2\x85x\xc3\xb8", "\"\\u{85}x\xc3\xb8\""},  // C1 control escaped, ø kept
  };
  // The NUL case is built with an explicit length, because the literal alone would end the
  // std::string at the NUL; it is expected to come out as \0.
  EXPECT_EQ(quoted_literal(std::string("a\0", 2)), R"("a\0")");
  for (const auto& [in, want] : cases) EXPECT_EQ(quoted_literal(in), want) << in;
}

TEST(KeychainCommands, GetSetDelete) {
  auto store = std::make_shared<MemoryKeychainStore>();
  Harness h(store);
  using J = nlohmann::ordered_json;
  // Getting an absent key answers ok with JSON null, and deleting an absent key also answers ok
  // with null.
  EXPECT_EQ(h.call("keychain_get", {{"key", "zorv.token"}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(h.call("keychain_delete", {{"key", "zorv.token"}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(h.call("keychain_set", {{"key", "zorv.token"}, {"value", "s3cret ✓"}}),
            std::make_pair(true, std::string("null")));
  EXPECT_EQ(h.call("keychain_get", {{"key", "zorv.token"}}), std::make_pair(true, J("s3cret ✓").dump()));
  // An empty value is stored and read back as "", which keeps it apart from the null of an absent
  // key.
  EXPECT_EQ(h.call("keychain_set", {{"key", "zorv.token"}, {"value", ""}}).first, true);
  EXPECT_EQ(h.call("keychain_get", {{"key", "zorv.token"}}), std::make_pair(true, std::string("\"\"")));
  EXPECT_EQ(h.call("keychain_delete", {{"key", "zorv.token"}}), std::make_pair(true, std::string("null")));
  EXPECT_EQ(h.call("keychain_get", {{"key", "zorv.token"}}), std::make_pair(true, std::string("null")));
  // Stored under the application identifier and the key as account.
  EXPECT_EQ(h.call("keychain_set", {{"key", "zorv.x"}, {"value", "1"}}).first, true);
  // Reads the store directly to confirm the item sits under the app identifier as service and the
  // key as account.
  EXPECT_TRUE(store->read(kAppIdentifier, "zorv.x").ok());
}

TEST(KeychainCommands, RefusalsTouchNothing) {
  auto store = std::make_shared<MemoryKeychainStore>();
  // A device database key, which these commands must neither read nor change.
  ASSERT_TRUE(store->write(kAppIdentifier, "device-database.main", mls::Bytes(32, 7), DataKind::Bytes).ok());
  Harness h(store);
  using J = nlohmann::ordered_json;
  struct Case {
    const char* cmd;
    J args;
    std::string answer;
  };
  // The first three cases fail the key rule. The last three fail argument decoding: a missing
  // value, a missing key, and a value that is not a string, each with its own message text.
  const Case cases[] = {
      {"keychain_get", {{"key", "device-database.main"}}, refusal(R"("device-database.main")")},
      {"keychain_set", {{"key", "device-database.main"}, {"value", "x"}}, refusal(R"("device-database.main")")},
      {"keychain_delete", {{"key", "device-database.main"}}, refusal(R"("device-database.main")")},
      {"keychain_set", {{"key", "zorv.token"}},
       J("invalid args `value` for command `keychain_set`: command keychain_set missing required key value").dump()},
      {"keychain_get", J::object(),
       J("invalid args `key` for command `keychain_get`: command keychain_get missing required key key").dump()},
      {"keychain_set", {{"key", "zorv.token"}, {"value", 5}},
       J("invalid args `value` for command `keychain_set`: invalid type: integer `5`, expected a string").dump()},
  };
  for (const auto& k : cases) EXPECT_EQ(h.call(k.cmd, k.args), std::make_pair(false, k.answer)) << k.args.dump();
  // After every refusal the store still holds only the seeded item, still 32 bytes long, so no
  // refused call wrote, replaced or removed anything.
  EXPECT_EQ(store->size(), 1u);
  EXPECT_EQ(store->read(kAppIdentifier, "device-database.main")->size(), 32u);
}

TEST(KeychainCommands, StoreFailures) {
  using K = KeychainError::Kind;
  // Whatever the error kind, each command answers with code "keychain" and the store's text after
  // the prefix "keychain: ".
  const std::pair<KeychainError, const char*> cases[] = {
      {{K::Locked, "the keyring is locked"}, "keychain: the keyring is locked"},
      {{K::NoService, "no Secret Service is running on the session bus"},
       "keychain: no Secret Service is running on the session bus"},
      {{K::Other, "boom"}, "keychain: boom"},
  };
  for (const auto& [error, message] : cases) {
    // Each case gets a fresh harness whose store fails with that case's error.
    Harness h(std::make_shared<FailingStore>(error));
    const std::string want = nlohmann::ordered_json{{"code", "keychain"}, {"message", message}}.dump();
    EXPECT_EQ(h.call("keychain_get", {{"key", "zorv.a"}}), std::make_pair(false, want));
    EXPECT_EQ(h.call("keychain_set", {{"key", "zorv.a"}, {"value", "v"}}), std::make_pair(false, want));
    EXPECT_EQ(h.call("keychain_delete", {{"key", "zorv.a"}}), std::make_pair(false, want));
  }
}

TEST(KeychainCommands, DataThatIsNotTextIsAFailure) {
  auto store = std::make_shared<MemoryKeychainStore>();
  // The bytes 0xff 0xfe can never be UTF-8, so keychain_get fails instead of returning them as a
  // string.
  ASSERT_TRUE(store->write(kAppIdentifier, "zorv.bin", mls::Bytes{0xff, 0xfe}, DataKind::Bytes).ok());
  Harness h(store);
  EXPECT_EQ(h.call("keychain_get", {{"key", "zorv.bin"}}),
            std::make_pair(false, std::string(R"({"code":"keychain","message":"keychain: the stored data is not valid UTF-8"})")));
}

}  // namespace
}  // namespace quorin::keychain
