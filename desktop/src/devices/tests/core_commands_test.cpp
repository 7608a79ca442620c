// The core_ commands over an in-memory keychain: the order of their checks
// (arguments, the checks that need no device, the device, the operation) and
// the JSON they answer.
#include "devices/core_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "devices/device_commands.h"
#include "core/commit.h"
#include "core/group.h"
#include "core/mls_message.h"
#include "core/store.h"
#include "devices/registry.h"
#include "ipc/base64url.h"
#include "keychain/memory_store.h"

namespace quorin::bridge {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using Answer = std::pair<bool, std::string>;

// b64 turns text into the unpadded base64url form that byte arguments and byte answers use here;
// b64("chat-1") is also the group id kGroup.
std::string b64(std::string_view s) { return ipc::b64url_encode(mls::as_bytes(s)); }

// Each test gets its own data folder, a fresh in-memory keychain and a registry over both, and one
// table that holds the device commands and the core commands, so core_open_device can be called
// next to the core_ commands.
class CoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test name, so tests never share files; it is
    // removed first so that anything left under the same name cannot reach a new test.
    data_ = fs::temp_directory_path() / fmt::format("core-commands-{}-{}", ::getpid(),
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    // One store object is shared by the managed state and the registry, so any key the registry
    // writes is visible through state_.keychain.
    auto store = std::make_shared<keychain::MemoryKeychainStore>();
    state_.keychain = store;
    state_.devices = std::make_shared<DeviceRegistry>(data_ / "devices", store);
    register_device_commands(table_);
    register_core_commands(table_);
  }
  void TearDown() override { fs::remove_all(data_); }

  // call sends a command the way a real request arrives: the args are dumped to JSON text, parsed
  // back, handed to the pool, and the answer is awaited through a promise. It returns the ok flag
  // and the raw JSON text, so tests compare exact bytes, including key order.
  Answer call(std::string cmd, const J& args) {
    // The promise is held by a shared_ptr that the callback captures by value, so it stays alive
    // until a pool thread sets it.
    auto p = std::make_shared<std::promise<ipc::Answer>>();
    auto f = p->get_future();
    // Through JSON text, as requests arrive.
    auto body = ipc::parse_json_body(args.dump());
    EXPECT_TRUE(body.ok());
    ipc::Request r{std::move(cmd), std::move(body).value(), [p](ipc::Answer a) { p->set_value(std::move(a)); }};
    EXPECT_TRUE(ipc::invoke_handler(table_, state_, pool_, std::move(r)));
    // This blocks until the handler has answered on a pool thread, so each call finishes before
    // the next one starts.
    auto a = f.get();
    return {a.ok, a.json};
  }
  // The value of a successful answer.
  J ok(std::string cmd, const J& args) {
    // On failure the raw answer is printed with the command. An error answer is still valid JSON,
    // so parsing it does not throw.
    auto [good, json] = call(cmd, args);
    EXPECT_TRUE(good) << cmd << ": " << json;
    return J::parse(json);
  }
  // An ASSERT inside a void helper returns only from the helper, so a test that calls open goes on
  // running after a failed open.
  void open(const char* name = "main", const char* user = "alice") {
    ASSERT_TRUE(call("core_open_device", {{"name", name}, {"userId", user}, {"deviceId", "d1"}}).first);
  }
  // ordered_json keeps insertion order, so this dumps as {"code":…,"message":…}, byte for byte the
  // form a coded error takes.
  static Answer error(const char* code, const std::string& message) {
    return {false, J{{"code", code}, {"message", message}}.dump()};
  }
  // invalid("device main is not open") gives {"code":"invalid_input","message":"invalid input:
  // device main is not open"}.
  static Answer invalid(const std::string& text) { return error("invalid_input", "invalid input: " + text); }
  // An argument-decoding failure answers a bare JSON string rather than a coded object, in the
  // format that Args::fail builds.
  static Answer arg_error(const char* key, const char* command, const std::string& detail) {
    return {false, J(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail)).dump()};
  }

  fs::path data_;
  ipc::CommandTable table_;
  ipc::ManagedState state_;
  asio::thread_pool pool_{4};
};

// kGroup is a JSON string that holds b64("chat-1") and is used wherever a groupId is needed.
const J kGroup = b64("chat-1");
// kLabel is the one exporter label these tests expect to be accepted; nearby variants (v2, a
// trailing space, empty) are refused below.
const J kLabel = "quorin delivery token v1";

// Checks that come before the device: each answers the same whether or not
// the device is open, and changes nothing.
TEST_F(CoreCommands, ChecksBeforeTheDevice) {
  // An empty userId, which every command that takes a device list refuses.
  const J bad_member = J::array({J{{"userId", ""}, {"deviceId", "x"}}});
  const J export_args = {{"name", "main"}, {"groupId", kGroup}, {"label", kLabel}, {"context", ""}, {"length", 32}};
  // with copies j and replaces one key, so each case differs from export_args in a single field.
  auto with = [](J j, const char* key, J v) {
    j[key] = std::move(v);
    return j;
  };
  // Each case pairs a command and its args with the exact answer. Both argument-type errors
  // (arg_error) and rule errors (invalid) appear, so both kinds are shown to come before any
  // device lookup.
  const struct {
    const char* command;
    J args;
    Answer answer;
  } cases[] = {
      {"core_export_secret", with(export_args, "label", "quorin delivery token v2"),
       invalid("this exporter label is not allowed")},
      {"core_export_pending_secret", with(export_args, "label", "quorin delivery token v1 "),
       invalid("this exporter label is not allowed")},
      {"core_export_secret", with(export_args, "label", ""), invalid("this exporter label is not allowed")},
      {"core_export_secret", with(with(export_args, "label", "x"), "length", -1),
       arg_error("length", "core_export_secret", "invalid value: integer `-1`, expected u32")},
      {"core_export_secret", with(export_args, "length", 4294967296ull),
       arg_error("length", "core_export_secret", "invalid value: integer `4294967296`, expected u32")},
      {"core_remove_members",
       {{"name", "main"}, {"groupId", kGroup}, {"members", bad_member}},
       invalid("user and device ids must not be empty")},
      {"core_commit_change",
       {{"name", "main"}, {"groupId", kGroup}, {"keyPackages", J::array()}, {"removed", bad_member}, {"change", ""}},
       invalid("user and device ids must not be empty")},
      {"core_commit_change",
       {{"name", "main"}, {"groupId", kGroup}, {"keyPackages", J::array()}, {"removed", J::array()}},
       arg_error("change", "core_commit_change", "command core_commit_change missing required key change")},
      {"core_add_members",
       {{"name", "main"}, {"groupId", kGroup}, {"keyPackages", "QQ"}},
       arg_error("keyPackages", "core_add_members", "invalid type: string \"QQ\", expected a sequence")},
      {"core_add_members",
       {{"name", "main"}, {"groupId", kGroup}, {"keyPackages", J::array({"QQ=="})}},
       arg_error("keyPackages", "core_add_members", "Invalid padding")},
      {"core_create_group",
       {{"name", "main"}, {"groupId", "Q"}},
       arg_error("groupId", "core_create_group", "Invalid input length: 1")},
      {"core_rejoin_chat",
       {{"name", "main"},
        {"chatId", "chat-1"},
        {"welcome", ""},
        {"throughSeq", 1},
        {"epoch", 1},
        {"members", bad_member}},
       invalid("user and device ids must not be empty")},
      {"core_rejoin_chat",
       {{"name", "main"},
        {"chatId", "chat-1"},
        {"welcome", ""},
        {"throughSeq", 1},
        {"epoch", 1},
        {"members", J::array({J::array({"a", "b", "c"})})}},
       arg_error("members", "core_rejoin_chat", "invalid length 3, expected fewer elements in array")},
      {"core_rejoin_chat",
       {{"name", "main"},
        {"chatId", "chat-1"},
        {"welcome", ""},
        {"throughSeq", 1},
        {"epoch", 1},
        {"members", J::array({J{{"userId", "a"}}})}},
       arg_error("members", "core_rejoin_chat", "missing field `deviceId`")},
      {"core_join_chat",
       {{"name", "main"}, {"chatId", "chat-1"}, {"welcome", ""}, {"throughSeq", 1.5}},
       arg_error("throughSeq", "core_join_chat", "invalid type: floating point `1.5`, expected u64")},
      {"core_record",
       {{"name", "main"}, {"chatId", "c"}, {"seq", 1}, {"kind", "Message"}, {"sentAtMs", 0}, {"body", ""}},
       invalid("unknown entry kind Message")},
      {"core_receive",
       {{"name", "main"}, {"chatId", "c"}, {"seq", 1}, {"sentAtMs", 0}, {"message", ""}},
       arg_error("sealed", "core_receive", "command core_receive missing required key sealed")},
      {"core_receive",
       {{"name", "main"}, {"chatId", "c"}, {"seq", 1}, {"sentAtMs", 0}, {"message", ""}, {"sealed", 1}},
       arg_error("sealed", "core_receive", "invalid type: integer `1`, expected a boolean")},
      {"core_receive",
       {{"name", "main"}, {"chatId", "c"}, {"seq", -1}, {"sentAtMs", 0}, {"message", ""}, {"sealed", true}},
       arg_error("seq", "core_receive", "invalid value: integer `-1`, expected u64")},
      {"core_history",
       {{"name", "main"}, {"chatId", "c"}, {"limit", 4294967296ull}},
       arg_error("limit", "core_history", "invalid value: integer `4294967296`, expected u32")},
  };
  // Each case runs first with no device open and then with "main" open. A check that reached the
  // device would answer "device main is not open" on the first pass, so equal answers on both
  // passes place the check ahead of the lookup.
  for (bool opened : {false, true}) {
    if (opened) open();
    // The command and its args are streamed into the failure message so that a failing case can be
    // found.
    for (const auto& k : cases) EXPECT_EQ(call(k.command, k.args), k.answer) << k.command << " " << k.args.dump();
  }
}

// Every core_ command that acts on a device answers "device main is not open" when given
// well-formed args for a name that is not open.
TEST_F(CoreCommands, EveryCommandNeedsAnOpenDevice) {
  const J g = kGroup;
  const struct {
    const char* command;
    J args;
  } cases[] = {
      {"core_create_group", {{"groupId", g}}},
      {"core_key_package", J::object()},
      {"core_encrypt", {{"groupId", g}, {"plaintext", ""}}},
      {"core_epoch", {{"groupId", g}}},
      {"core_is_active", {{"groupId", g}}},
      {"core_members", {{"groupId", g}}},
      {"core_member_keys", {{"groupId", g}}},
      {"core_export_secret", {{"groupId", g}, {"label", kLabel}, {"context", ""}, {"length", 0}}},
      {"core_export_pending_secret", {{"groupId", g}, {"label", kLabel}, {"context", ""}, {"length", 0}}},
      {"core_add_members", {{"groupId", g}, {"keyPackages", J::array()}}},
      {"core_remove_members", {{"groupId", g}, {"members", J::array()}}},
      {"core_commit_change", {{"groupId", g}, {"keyPackages", J::array()}, {"removed", J::array()}, {"change", ""}}},
      {"core_merge_pending_commit", {{"groupId", g}}},
      {"core_discard_pending_commit", {{"groupId", g}}},
      {"core_process", {{"message", ""}}},
      {"core_join", {{"welcome", ""}}},
      {"core_join_chat", {{"chatId", "c"}, {"welcome", ""}, {"throughSeq", 0}}},
      {"core_rejoin_chat",
       {{"chatId", "c"}, {"welcome", ""}, {"throughSeq", 0}, {"epoch", 0}, {"members", J::array()}}},
      {"core_receive", {{"chatId", "c"}, {"seq", 0}, {"sentAtMs", 0}, {"message", ""}, {"sealed", false}}},
      {"core_commit_accepted", {{"chatId", "c"}, {"seq", 0}, {"sentAtMs", 0}}},
      {"core_record_sent", {{"chatId", "c"}, {"seq", 0}, {"sentAtMs", 0}, {"body", ""}}},
      {"core_record", {{"chatId", "c"}, {"seq", 0}, {"kind", "notice"}, {"sentAtMs", 0}, {"body", ""}}},
      {"core_history", {{"chatId", "c"}, {"limit", 0}}},
      {"core_handled_through", {{"chatId", "c"}}},
  };
  // Opening "other" first shows that the lookup is by name and does not merely ask whether any
  // device is open.
  open("other");
  for (const auto& k : cases) {
    J args = k.args;
    // The name is added here, so the table lists only the args specific to each command.
    args["name"] = "main";
    // Length 0, limit 0 and empty key-package or member lists would be refused by the operation
    // itself. Because they get "not open" instead, those checks come after the device lookup,
    // unlike the label check in ChecksBeforeTheDevice.
    EXPECT_EQ(call(k.command, args), invalid("device main is not open")) << k.command;
  }
}

TEST_F(CoreCommands, GroupAnswers) {
  open();
  // An empty group id is refused only once the device is open. A well-formed id that names no
  // group gets the coded unknown_group error, not invalid_input.
  EXPECT_EQ(call("core_create_group", {{"name", "main"}, {"groupId", ""}}), invalid("group id must not be empty"));
  EXPECT_EQ(call("core_epoch", {{"name", "main"}, {"groupId", kGroup}}), error("unknown_group", "unknown group"));
  // Creating a group answers JSON null; the new group is at epoch 0, active, and has the creator
  // as its only member.
  EXPECT_EQ(call("core_create_group", {{"name", "main"}, {"groupId", kGroup}}), Answer(true, "null"));
  EXPECT_EQ(call("core_epoch", {{"name", "main"}, {"groupId", kGroup}}), Answer(true, "0"));
  EXPECT_EQ(call("core_is_active", {{"name", "main"}, {"groupId", kGroup}}), Answer(true, "true"));
  EXPECT_EQ(call("core_members", {{"name", "main"}, {"groupId", kGroup}}),
            Answer(true, R"([{"userId":"alice","deviceId":"d1"}])"));
  // The key comes from core_signature_key, so the member_keys entry can be compared byte for byte
  // with the creator's own key.
  const J sig = ok("core_signature_key", {{"name", "main"}});
  EXPECT_EQ(call("core_member_keys", {{"name", "main"}, {"groupId", kGroup}}),
            Answer(true, R"([{"device":{"userId":"alice","deviceId":"d1"},"signatureKey":)" + sig.dump() + "}]"));

  const J args = {{"name", "main"}, {"groupId", kGroup}, {"label", kLabel}, {"context", b64("chat-1")}, {"length", 32}};
  const J secret = ok("core_export_secret", args);
  // 32 bytes in unpadded base64url is 43 characters: 30 bytes give 40, and the last 2 bytes give
  // 3.
  EXPECT_EQ(secret.get<std::string>().size(), 43u);
  // The same group, label, context and length at the same epoch export the same secret.
  EXPECT_EQ(ok("core_export_secret", args), secret);
  J zero = args;
  zero["length"] = 0;
  // Length 0 is refused by the operation's range of 1 to 64 bytes, not by the u32 reader.
  EXPECT_EQ(call("core_export_secret", zero), invalid("exported secrets are 1 to 64 bytes"));
  // A new group has no pending commit, so the pending-secret export is refused.
  EXPECT_EQ(call("core_export_pending_secret", args), invalid("there is no pending commit"));
  // Each call makes a new key package, so two calls never answer the same value.
  EXPECT_NE(ok("core_key_package", {{"name", "main"}}), ok("core_key_package", {{"name", "main"}}));
}

TEST_F(CoreCommands, CommitAnswers) {
  open();
  const J g = {{"name", "main"}, {"groupId", kGroup}};
  ok("core_create_group", g);
  // Empty add and remove lists are refused by the operation, after the device and the group have
  // been found.
  EXPECT_EQ(call("core_add_members", {{"name", "main"}, {"groupId", kGroup}, {"keyPackages", J::array()}}),
            invalid("no key packages to add"));
  EXPECT_EQ(call("core_remove_members", {{"name", "main"}, {"groupId", kGroup}, {"members", J::array()}}),
            invalid("no devices to remove"));
  // A commit with no members added or removed still succeeds on the change payload alone.
  const J bundle = ok("core_commit_change", {{"name", "main"},
                                             {"groupId", kGroup},
                                             {"keyPackages", J::array()},
                                             {"removed", J::array()},
                                             {"change", b64("c")}});
  ASSERT_TRUE(bundle.is_object());
  // The bundle has exactly the keys commit and welcome, and welcome is null when no one was added.
  EXPECT_EQ(bundle.size(), 2u);
  EXPECT_TRUE(bundle["commit"].is_string());
  EXPECT_TRUE(bundle["welcome"].is_null());
  // The merge answers the new epoch, 1. A second merge finds nothing pending, so a merge consumes
  // the pending commit.
  EXPECT_EQ(call("core_merge_pending_commit", g), Answer(true, "1"));
  EXPECT_EQ(call("core_merge_pending_commit", g), invalid("there is no pending commit"));
  // Discarding when nothing is pending answers null rather than an error.
  EXPECT_EQ(call("core_discard_pending_commit", g), Answer(true, "null"));
}

TEST_F(CoreCommands, ProcessAndHistoryAnswers) {
  open();
  // This device is named "bob" and belongs to user bob, with the default device id d1, so it is
  // bob/d1.
  open("bob", "bob");
  ok("core_create_group", {{"name", "main"}, {"groupId", kGroup}});
  const J kp = ok("core_key_package", {{"name", "bob"}});
  const J added = ok("core_add_members", {{"name", "main"}, {"groupId", kGroup}, {"keyPackages", J::array({kp})}});
  // core_process takes group messages, so a Welcome fed to it is refused with the wire-format
  // error.
  EXPECT_EQ(call("core_process", {{"name", "bob"}, {"message", added["welcome"]}}), invalid("Wrong wire format"));
  // Accepting the pending add records it as a commit entry at seq 1. Its body is the base64url of
  // a JSON summary (epoch 1, bob added), and the negative sentAtMs is kept as given. A later
  // commit reaches epoch 2, which shows that accepting also moved main to epoch 1.
  const J accepted = ok("core_commit_accepted", {{"name", "main"}, {"chatId", "chat-1"}, {"seq", 1}, {"sentAtMs", -3}});
  EXPECT_EQ(accepted.dump(), J({{"chatId", "chat-1"},
                                {"seq", 1},
                                {"kind", "commit"},
                                {"senderUserId", "alice"},
                                {"senderDeviceId", "d1"},
                                {"sentAtMs", -3},
                                {"body", b64(R"({"epoch":1,"added":[{"userId":"bob","deviceId":"d1"}],"removed":[]})")},
                                {"senderSignatureKey", nullptr},
                                {"sealed", false}})
                                 .dump());
  // Joining chat-1 from the Welcome answers null.
  EXPECT_EQ(
      call("core_join_chat", {{"name", "bob"}, {"chatId", "chat-1"}, {"welcome", added["welcome"]}, {"throughSeq", 1}}),
      Answer(true, "null"));

  // An empty plaintext still gives a message. Bob decrypts it as "application", with alice's
  // sender ids and signature key, while main processing its own message gets only {"kind":"own"}.
  const J empty = ok("core_encrypt", {{"name", "main"}, {"groupId", kGroup}, {"plaintext", ""}});
  EXPECT_EQ(call("core_process", {{"name", "bob"}, {"message", empty}}),
            Answer(true, J({{"kind", "application"},
                            {"sender", {{"userId", "alice"}, {"deviceId", "d1"}}},
                            {"senderSignatureKey", ok("core_signature_key", {{"name", "main"}})},
                            {"plaintext", ""}})
                             .dump()));
  EXPECT_EQ(call("core_process", {{"name", "main"}, {"message", empty}}), Answer(true, R"({"kind":"own"})"));
  // An empty commit from main takes the group to epoch 2, and bob sees it as a commit with empty
  // added and removed lists.
  const J change = ok("core_commit_change", {{"name", "main"},
                                             {"groupId", kGroup},
                                             {"keyPackages", J::array()},
                                             {"removed", J::array()},
                                             {"change", b64("x")}});
  EXPECT_EQ(
      call("core_process", {{"name", "bob"}, {"message", change["commit"]}}),
      Answer(true,
             R"({"kind":"commit","sender":{"userId":"alice","deviceId":"d1"},"epoch":2,"added":[],"removed":[]})"));

  // History: an undecodable message, a page with and without a bound.
  const J r =
      ok("core_receive",
         {{"name", "bob"}, {"chatId", "chat-1"}, {"seq", 2}, {"sentAtMs", 5}, {"message", ""}, {"sealed", true}});
  // An empty sealed message cannot be read, so it is stored as an "undecryptable" entry with null
  // sender ids and the error text, base64url-encoded, as its body.
  EXPECT_EQ(r.dump(), J({{"chatId", "chat-1"},
                         {"seq", 2},
                         {"kind", "undecryptable"},
                         {"senderUserId", nullptr},
                         {"senderDeviceId", nullptr},
                         {"sentAtMs", 5},
                         {"body", b64("invalid input: EndOfStream")},
                         {"senderSignatureKey", nullptr},
                         {"sealed", true}})
                          .dump());
  // Receiving seq 2 again answers null, not a second entry.
  EXPECT_EQ(
      call("core_receive",
           {{"name", "bob"}, {"chatId", "chat-1"}, {"seq", 2}, {"sentAtMs", 5}, {"message", ""}, {"sealed", true}}),
      Answer(true, "null"));
  // handled_through reports the highest seq handled, 2, and reports 0 for a chat with no entries.
  EXPECT_EQ(call("core_handled_through", {{"name", "bob"}, {"chatId", "chat-1"}}), Answer(true, "2"));
  EXPECT_EQ(call("core_handled_through", {{"name", "bob"}, {"chatId", "none"}}), Answer(true, "0"));
  // A notice at seq 3 is recorded (true). record_sent at the same seq then answers false, because
  // the seq is already taken.
  EXPECT_EQ(call("core_record", {{"name", "bob"},
                                 {"chatId", "chat-1"},
                                 {"seq", 3},
                                 {"kind", "notice"},
                                 {"senderDeviceId", nullptr},
                                 {"sentAtMs", 0},
                                 {"body", ""}}),
            Answer(true, "true"));
  EXPECT_EQ(
      call("core_record_sent", {{"name", "bob"}, {"chatId", "chat-1"}, {"seq", 3}, {"sentAtMs", 0}, {"body", ""}}),
      Answer(true, "false"));
  // limit 1 with no beforeSeq gives the newest entry, and an explicit null beforeSeq acts as if it
  // were absent.
  const J newest = ok("core_history", {{"name", "bob"}, {"chatId", "chat-1"}, {"limit", 1}});
  EXPECT_EQ(ok("core_history", {{"name", "bob"}, {"chatId", "chat-1"}, {"beforeSeq", nullptr}, {"limit", 1}}), newest);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0]["seq"], 3);
  EXPECT_TRUE(newest[0]["senderUserId"].is_null() && newest[0]["senderDeviceId"].is_null());
  // Bob's history holds seqs 2 and 3, since seq 1 was recorded on main's device, so beforeSeq 3
  // leaves only seq 2 even with limit 5.
  EXPECT_EQ(ok("core_history", {{"name", "bob"}, {"chatId", "chat-1"}, {"beforeSeq", 3}, {"limit", 5}}).size(), 1u);
  // A limit of 0 answers an empty array rather than an error.
  EXPECT_EQ(call("core_history", {{"name", "bob"}, {"chatId", "chat-1"}, {"limit", 0}}), Answer(true, "[]"));
  // 2^63 fits a u64 but is one past the largest int64, so it passes argument reading and is
  // refused as out of range.
  EXPECT_EQ(call("core_history",
                 {{"name", "bob"}, {"chatId", "chat-1"}, {"beforeSeq", 9223372036854775808ull}, {"limit", 1}}),
            invalid("sequence number out of range"));
}

// A Welcome refused after its key package was found and opened leaves the
// key package with the device: mallory's group, which adds bob twice (from
// two databases), is refused, and the same key package then joins alice's.
TEST_F(CoreCommands, ARefusedJoinKeepsItsKeyPackage) {
  open();
  open("bob", "bob");
  open("bob-new", "bob");
  // "bob" and "bob-new" are two databases for the same bob/d1, so their two key packages name one
  // device.
  const J kp = ok("core_key_package", {{"name", "bob"}});
  std::vector<mls::KeyPackage> twice;
  for (const J& k : {kp, ok("core_key_package", {{"name", "bob-new"}})})
    twice.push_back(*core::parse_key_package(*ipc::b64url_decode(k.get<std::string>())));

  // mallory's store is opened straight through core, outside the registry, so its group can be
  // built by hand.
  auto mallory = core::open_store((data_ / "mallory.db").string(), *core::DeviceRef::make("mallory", "d1"),
                                  mls::Bytes(32, 7));
  ASSERT_TRUE(mallory.ok());
  auto group = mls::Group::create(mallory->connection, mls::as_bytes("chat-2"), core::group_config(),
                                  mallory->signer, mallory->credential.credential, core::leaf_settings());
  ASSERT_TRUE(group.ok());
  // Adding both packages gives a Welcome in which bob/d1 appears twice.
  auto added = group->add_members(mallory->signer, twice);
  ASSERT_TRUE(added.ok() && added->welcome);
  const J hostile = ipc::b64url_encode(*core::mls_message_bytes(std::move(*added->welcome)));

  EXPECT_EQ(call("core_join", {{"name", "bob"}, {"welcome", hostile}}),
            invalid("a welcome to a group that has bob/d1 in it twice"));
  ok("core_create_group", {{"name", "main"}, {"groupId", kGroup}});
  const J honest =
      ok("core_add_members", {{"name", "main"}, {"groupId", kGroup}, {"keyPackages", J::array({kp})}})["welcome"];
  // The same key package that was used in the refused join now joins alice's group, and the answer
  // is the group id. This shows the refusal left the package with bob.
  EXPECT_EQ(call("core_join", {{"name", "bob"}, {"welcome", honest}}), Answer(true, kGroup.dump()));
}

}  // namespace
}  // namespace quorin::bridge
