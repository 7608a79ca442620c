// The Secret Service store against real buses. Each group expects a bus of
// its own (see this folder's CMakeLists.txt):
//   SecretServiceTest, LockedKeyring  a session with a fresh, unlocked gnome-keyring
//                                 (scripts/session; LockedKeyring locks it)
//   NoSecretService               a bus where nothing owns the Secret Service
//   SilentSecretService           the same bus; the test owns the name itself
//                                 and never answers
// A group skips itself outside the bus it expects, so that running the binary
// by hand never touches a real keyring.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "devices/device_commands.h"
#include "devices/registry.h"
#include "ipc/invoke.h"
#include "keychain/commands.h"
#include "keychain/secret_service_store.h"
#include "lib/app_id.h"

namespace quorin::keychain {
namespace {

using namespace std::chrono_literals;
using Kind = KeychainError::Kind;

// The service under which the keychain commands and the device registry store their items.
constexpr std::string_view kService = kAppIdentifier;

// The session script sets these variables; without them each group skips itself.
bool in_keyring_session() { return std::getenv("QUORIN_IN_SESSION") != nullptr; }
bool on_bare_bus() {
  const char* bus = std::getenv("QUORIN_TEST_BUS");
  // Only the exact value "bare" selects the bare-bus groups.
  return bus && std::string_view(bus) == "bare";
}

std::string text_of(const mls::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// How many items the Secret Service holds for an account, locked or not.
size_t item_count(std::string_view account) {
  // Matches generic items by service and account. SECRET_SCHEMA_DONT_MATCH_NAME lets items be
  // found whatever schema name they were stored with.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // Asks the service directly, bypassing the store under test, so a count shows what the store
  // actually left behind; errors are not collected.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  std::string svc(kService), acc(account);
  GHashTable* attrs = secret_attributes_build(&schema, "service", svc.c_str(), "account", acc.c_str(), nullptr);
  // SECRET_SEARCH_ALL returns every match rather than only the first. Without the unlock flag, the
  // search does not try to unlock items.
  GList* items = secret_service_search_sync(
      service, &schema, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  const size_t out = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  return out;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_keyring_session()) GTEST_SKIP() << "needs scripts/session";
  }
  SecretServiceStore store_;
};

TEST_F(SecretServiceTest, TextAndBytesRoundTrip) {
  const std::string account = "zorv.roundtrip";
  // Expects Missing on the first read, so the test relies on a fresh keyring with no such item.
  auto missing = store_.read(kService, account);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::Missing);

  ASSERT_TRUE(store_.write(kService, account, mls::as_bytes("first ✓"), DataKind::Text).ok());
  EXPECT_EQ(text_of(*store_.read(kService, account)), "first ✓");
  EXPECT_EQ(item_count(account), 1u);

  // A write replaces the data in the same item.
  const mls::Bytes raw = {0x00, 0xff, 0x10, 0x00};
  // The second write changes the kind to Bytes and stores NUL and 0xff bytes. The test checks that
  // these bytes come back exactly and that the count stays at one item.
  ASSERT_TRUE(store_.write(kService, account, raw, DataKind::Bytes).ok());
  auto back = store_.read(kService, account);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(mls::Bytes(back->begin(), back->end()), raw);
  EXPECT_EQ(item_count(account), 1u);  // the same item, not a second one

  // Another service with the same account is another item.
  EXPECT_EQ(store_.read("app.quorin.other", account).error().kind, Kind::Missing);

  ASSERT_TRUE(store_.remove(kService, account).ok());
  EXPECT_EQ(store_.read(kService, account).error().kind, Kind::Missing);
  // A second remove of the same item is reported as Missing by the store.
  EXPECT_EQ(store_.remove(kService, account).error().kind, Kind::Missing);
  EXPECT_EQ(item_count(account), 0u);
}

TEST_F(SecretServiceTest, CommandsAndDeviceKeysOverTheRealStore) {
  auto store = std::make_shared<SecretServiceStore>();
  // The process id in the folder name keeps concurrent runs apart; the folder is cleared first in
  // case an earlier run left it behind.
  auto data = std::filesystem::temp_directory_path() / fmt::format("secret-service-test-{}", ::getpid());
  std::filesystem::remove_all(data);
  ipc::ManagedState state;
  state.keychain = store;
  // The registry and the keychain commands share one store, so device keys land in the same Secret
  // Service as keychain items.
  state.devices = std::make_shared<bridge::DeviceRegistry>(data / "devices", store);
  ipc::CommandTable table;
  register_keychain_commands(table);
  bridge::register_device_commands(table);
  asio::thread_pool pool(2);
  auto call = [&](std::string cmd, nlohmann::ordered_json args) {
    std::promise<ipc::Answer> p;
    auto f = p.get_future();
    ipc::Request r{std::move(cmd), ipc::JsonBody{std::move(args), {}},
                   [&p](ipc::Answer a) { p.set_value(std::move(a)); }};
    EXPECT_TRUE(ipc::invoke_handler(table, state, pool, std::move(r)));
    auto a = f.get();
    return std::make_pair(a.ok, a.json);
  };
  const auto null = std::make_pair(true, std::string("null"));
  EXPECT_EQ(call("keychain_set", {{"key", "zorv.token"}, {"value", "t0k"}}), null);
  EXPECT_EQ(call("keychain_get", {{"key", "zorv.token"}}), std::make_pair(true, std::string("\"t0k\"")));
  EXPECT_EQ(call("keychain_delete", {{"key", "zorv.token"}}), null);
  EXPECT_EQ(call("keychain_get", {{"key", "zorv.token"}}), null);

  const auto alice = std::make_pair(true, std::string(R"({"userId":"alice","deviceId":"d1"})"));
  // Opening a device creates a 32-byte key item under the account "device-database.main".
  // Reopening after a close gives the same answer, and deleting the device removes the item.
  EXPECT_EQ(call("core_open_device", {{"name", "main"}, {"userId", "alice"}, {"deviceId", "d1"}}), alice);
  EXPECT_EQ(item_count("device-database.main"), 1u);
  EXPECT_EQ(store->read(kService, "device-database.main")->size(), 32u);
  EXPECT_EQ(call("core_close_device", {{"name", "main"}}), null);
  EXPECT_EQ(call("core_open_device", {{"name", "main"}, {"userId", "alice"}, {"deviceId", "d1"}}), alice);
  EXPECT_EQ(call("core_delete_device", {{"name", "main"}}), null);
  EXPECT_EQ(item_count("device-database.main"), 0u);
  std::filesystem::remove_all(data);
}

// Locks the default keyring; the session is the test's own, so it stays
// locked (nothing else runs in it).
TEST(LockedKeyring, ReportsLockedNeverMissingAndNeverWaits) {
  // Needs a session of its own, because the default keyring stays locked once this test has locked
  // it.
  if (!in_keyring_session()) GTEST_SKIP() << "needs a scripts/session of its own";
  SecretServiceStore store(5s);
  // Written while still unlocked, so that later cases meet an existing item inside a locked
  // keyring.
  ASSERT_TRUE(store.write(kService, "zorv.kept", mls::as_bytes("v"), DataKind::Text).ok());

  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_NE(login, nullptr);
  // The list does not own login: g_list_free releases only the list cells, and login is released
  // at the end of the test.
  GList* objects = g_list_append(nullptr, login);
  GError* error = nullptr;
  // lock_sync returns how many objects it locked; 1 means the default collection.
  ASSERT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1)
      << (error ? error->message : "");
  g_list_free(objects);
  ASSERT_TRUE(secret_collection_get_locked(login));

  // A single start time covers all five cases. Each operation has a 5-second deadline, so any case
  // that waited out its deadline would push the total past the 4-second limit below.
  const auto start = std::chrono::steady_clock::now();
  // The failure of an operation, if any.
  auto failure = [](auto r) -> std::optional<KeychainError> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  struct Case {
    const char* what;
    std::function<std::optional<KeychainError>()> op;
    Kind want;
  };
  // An absent item in a locked keyring is still reported as Missing, while creating a new item
  // there is reported as Locked.
  const Case cases[] = {
      {"read of a locked item", [&] { return failure(store.read(kService, "zorv.kept")); }, Kind::Locked},
      {"replace of a locked item",
       [&] { return failure(store.write(kService, "zorv.kept", mls::as_bytes("w"), DataKind::Text)); }, Kind::Locked},
      {"new item into a locked keyring",
       [&] { return failure(store.write(kService, "zorv.new", mls::as_bytes("w"), DataKind::Text)); }, Kind::Locked},
      {"delete of a locked item", [&] { return failure(store.remove(kService, "zorv.kept")); }, Kind::Locked},
      {"read of an absent item", [&] { return failure(store.read(kService, "zorv.absent")); }, Kind::Missing},
  };
  for (const auto& k : cases) {
    auto e = k.op();
    ASSERT_TRUE(e.has_value()) << k.what;
    EXPECT_EQ(e->kind, k.want) << k.what << ": " << e->text;
    // Only the Locked cases compare the text, which must equal kLockedText.
    if (k.want == Kind::Locked) {
      EXPECT_EQ(e->text, kLockedText) << k.what;
    }
  }
  // Nothing waited for a prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  g_object_unref(login);
  g_object_unref(service);
}

TEST(NoSecretService, EveryOperationSaysSo) {
  if (!on_bare_bus()) GTEST_SKIP() << "needs a bus without a Secret Service";
  // Only the read's text is compared with kNoSecretServiceText; write and remove are checked by
  // kind alone.
  SecretServiceStore store(5s);
  auto r = store.read(kService, "zorv.a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::NoService) << r.error().text;
  EXPECT_EQ(r.error().text, kNoSecretServiceText);
  auto w = store.write(kService, "zorv.a", mls::as_bytes("v"), DataKind::Text);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, Kind::NoService) << w.error().text;
  auto d = store.remove(kService, "zorv.a");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, Kind::NoService) << d.error().text;
}

// Owns the Secret Service's name on a connection of its own and drops every
// call to it, as a service stuck on a prompt would.
class SilentService {
 public:
  SilentService() {
    GError* error = nullptr;
    // A private connection to the session bus, not the shared one, so the filter and the owned
    // name below apply to this connection only. MESSAGE_BUS_CONNECTION makes it register with the
    // bus.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!conn_) {
      ADD_FAILURE() << (error ? error->message : "no connection");
      return;
    }
    // Incoming method calls are released and dropped, since returning nullptr discards the
    // message, so callers never get a reply. Replies pass through, including the reply to
    // RequestName below.
    g_dbus_connection_add_filter(
        conn_,
        [](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(m);
            return nullptr;
          }
          return m;
        },
        nullptr, nullptr);
    // With "do not queue", the call does not wait in line if another client already owns the name,
    // and the result is then not 1.
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << (error ? error->message : "RequestName failed");
      return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    EXPECT_EQ(result, 1u);  // primary owner
  }
  ~SilentService() {
    if (conn_) g_object_unref(conn_);
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

TEST(SilentSecretService, GivesUpAtItsOwnTimeOut) {
  if (!on_bare_bus()) GTEST_SKIP() << "needs a bus without a Secret Service";
  SilentService silent;
  // With a 300 ms deadline, each read must take at least 300 ms, showing the deadline itself was
  // reached. It must also take less than 5 s.
  SecretServiceStore store(300ms);
  for (int round = 0; round < 2; ++round) {  // a second call after a time-out behaves alike
    const auto start = std::chrono::steady_clock::now();
    auto r = store.read(kService, "zorv.a");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::TimedOut) << r.error().text;
    // The expected text is what timed_out_text produces for 300 ms.
    EXPECT_EQ(r.error().text, "the Secret Service did not answer within 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
  // A write after two timed-out reads also times out, so the store keeps serving operations after
  // a time-out.
  auto w = store.write(kService, "zorv.a", mls::as_bytes("v"), DataKind::Text);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, Kind::TimedOut);
}

}  // namespace
}  // namespace quorin::keychain
