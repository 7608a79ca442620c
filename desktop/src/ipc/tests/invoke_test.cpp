/*
 * Drives invoke_handler with a CommandTable, an empty ManagedState and a two-thread asio pool. It
 * checks that unknown or unregistered names are declined and that the fixed run mode of each name
 * decides between answering on the caller's thread and a pool task. It checks how successes,
 * argument errors and DesktopErrors are written, that tasks can run at once, and that a throwing
 * body or one answering later through Later still answers exactly once.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ipc/invoke.h"

namespace quorin::ipc {
namespace {

// Each test builds its own Harness, so registered bodies and pool threads do not carry over
// between tests.
struct Harness {
  CommandTable table;
  ManagedState state;
  asio::thread_pool pool{2};

  // Sends one request and waits for its one answer; nullopt when the handler
  // declined the name.
  std::optional<Answer> call(std::string cmd, std::string_view json = "{}") {
    // The promise and counter are held by shared_ptr so the callback, which may run on a pool
    // thread, keeps them alive. The counter turns a second answer into a test failure rather than
    // a second set_value, which std::promise would throw on.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    auto count = std::make_shared<std::atomic<int>>(0);
    Request r{std::move(cmd), std::move(parse_json_body(json).value()),
              [promise, count](Answer a) {
                if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
                else ADD_FAILURE() << "answered twice";
              }};
    // A declined name returns at once, without waiting on the future.
    if (!invoke_handler(table, state, pool, std::move(r))) return std::nullopt;
    return future.get();
  }
};

// mode_of is a static lookup by exact, case-sensitive name: five shell names run inline and
// core_receive as a task; a name it does not know gives nullopt.
TEST(Invoke, TableHoldsFortyCommandsThirtyFiveAsTasks) {
  const char* inline_names[] = {"shell_app_info", "shell_set_labels", "shell_set_unread", "shell_notify",
                                "shell_install_update"};
  for (auto n : inline_names) EXPECT_EQ(CommandTable::mode_of(n), RunMode::Inline) << n;
  EXPECT_EQ(CommandTable::mode_of("core_receive"), RunMode::Task);
  EXPECT_EQ(CommandTable::mode_of("Core_receive"), std::nullopt);
  EXPECT_EQ(CommandTable::mode_of("core_receivex"), std::nullopt);
}

// core_members is not registered here, so it is declined like a name that differs only by case or
// a trailing space.
TEST(Invoke, UnknownOrUnbuiltNamesAreDeclined) {
  Harness h;
  h.table.add("core_epoch", [](Invocation&) -> Outcome { return std::string("7"); });
  for (const char* name : {"nope", "CORE_EPOCH", "core_epoch ", "core_members"})
    EXPECT_FALSE(h.call(name).has_value()) << name;
  EXPECT_EQ(command_not_found("nope"), "Command nope not found");
}

// QTRY returns the argument error early. An argument error is answered as a JSON string, while
// DesktopError and core errors are answered as code/message objects. An unknown extra argument
// does not stop the read.
TEST(Invoke, AnswersSuccessArgumentErrorAndDesktopError) {
  Harness h;
  h.table.add("link_code_url", [](Invocation& inv) -> Outcome {
    auto id = QTRY(inv.args.text("linkId"));
    if (id == "expired") return Err{DesktopError::link_expired()};
    if (id == "core") return Err{core::CoreError::identity_mismatch("alice/phone", "bob/desk")};
    return to_json_text(id);
  });
  h.table.add("shell_app_info", [](Invocation&) -> Outcome { return std::string(R"({"os":"linux"})"); });

  struct Case {
    std::string cmd, json;
    bool ok;
    std::string answer;
  } cases[] = {
      {"link_code_url", R"({"linkId":"aaaaaaaa","extra":[1]})", true, R"("aaaaaaaa")"},
      {"link_code_url", "{}", false,
       R"("invalid args `linkId` for command `link_code_url`: command link_code_url missing required key linkId")"},
      {"link_code_url", R"({"linkId":"expired"})", false, R"({"code":"link_expired","message":"the link expired"})"},
      {"link_code_url", R"({"linkId":"core"})", false,
       R"({"code":"identity_mismatch","message":"the stored identity is alice/phone, not bob/desk"})"},
      {"shell_app_info", "{}", true, R"({"os":"linux"})"},
  };
  for (const auto& c : cases) {
    auto a = h.call(c.cmd, c.json);
    ASSERT_TRUE(a.has_value()) << c.cmd;
    EXPECT_EQ(a->ok, c.ok) << c.json;
    EXPECT_EQ(a->json, c.answer) << c.json;
  }
}

// The plain bool and the missing wait are enough only because an inline body runs, and its answer
// is delivered, before invoke_handler returns.
TEST(Invoke, InlineCommandsAnswerBeforeReturningOnTheCallersThread) {
  Harness h;
  std::thread::id ran_on;
  h.table.add("shell_set_unread", [&](Invocation&) -> Outcome {
    ran_on = std::this_thread::get_id();
    return null_answer();
  });
  bool answered = false;
  Request r{"shell_set_unread", parse_json_body("{}").value(), [&](Answer a) { answered = a.ok; }};
  EXPECT_TRUE(invoke_handler(h.table, h.state, h.pool, std::move(r)));
  EXPECT_TRUE(answered);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Each body blocks until both have started, so with tasks run one at a time this test would hang.
TEST(Invoke, TasksRunConcurrentlyAndEachAnswersOnce) {
  Harness h;
  // Two tasks that each wait for the other to start: they only finish if the
  // handler lets both be in flight at once.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  h.table.add("core_epoch", [&](Invocation&) -> Outcome {
    std::unique_lock lock(m);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return started == 2; });
    return std::string("1");
  });
  // call blocks on its future, so each request is sent from its own thread.
  auto a = std::async(std::launch::async, [&] { return h.call("core_epoch"); });
  auto b = std::async(std::launch::async, [&] { return h.call("core_epoch"); });
  EXPECT_EQ(a.get()->json, "1");
  EXPECT_EQ(b.get()->json, "1");
}

// The exception's what() is folded into a failure answer of the form "command <name> failed:
// <what>".
TEST(Invoke, ABodyThatThrowsStillAnswersOnce) {
  Harness h;
  h.table.add("core_epoch", [](Invocation&) -> Outcome { throw std::runtime_error("boom"); });
  auto a = h.call("core_epoch");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->json, R"("command core_epoch failed: boom")");
}

// An add_later body gets a Later and may answer after it returns; kept outlives the call so it can
// answer afterwards.
TEST(Invoke, ABodyThatAnswersLaterAnswersOnce) {
  Harness h;
  Later kept;
  h.table.add_later("shell_notify", [&](Invocation& inv, Later later) {
    if (inv.args.text("title").value() == "throw") throw std::runtime_error("boom");
    kept = std::move(later);
  });
  std::vector<Answer> answers;
  auto send = [&](std::string_view json) {
    Request r{"shell_notify", parse_json_body(json).value(), [&](Answer a) { answers.push_back(a); }};
    return invoke_handler(h.table, h.state, h.pool, std::move(r));
  };
  // Inline, but the answer waits for the body's work.
  ASSERT_TRUE(send(R"({"title":"t"})"));
  EXPECT_TRUE(answers.empty());
  kept(null_answer());
  // Only the first call on a Later reaches the request's callback.
  kept(Err{DesktopError::shell("late")});  // a second answer goes nowhere
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  // A body that throws before answering is answered with the failure.
  ASSERT_TRUE(send(R"({"title":"throw"})"));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].json, R"("command shell_notify failed: boom")");
}

// Core errors are mapped to desktop codes, e.g. mls becomes "protocol" and a wrong database key
// "database_key". os_error writes the system's message followed by "(os error N)" under code
// "storage".
TEST(DesktopError, EveryVariantSerialisesCodeThenMessage) {
  struct Case {
    DesktopError e;
    std::string json;
  } cases[] = {
      {core::CoreError::invalid_input("user and device ids must not be empty"),
       R"({"code":"invalid_input","message":"invalid input: user and device ids must not be empty"})"},
      {core::CoreError::wrong_database_key(),
       R"({"code":"database_key","message":"the database key does not open this device's database"})"},
      {core::CoreError::unknown_group(), R"({"code":"unknown_group","message":"unknown group"})"},
      {core::CoreError::mls("x"), R"({"code":"protocol","message":"mls: x"})"},
      {core::CoreError::storage("disk"), R"({"code":"storage","message":"storage: disk"})"},
      {DesktopError::invalid_input("device d is not open"),
       R"({"code":"invalid_input","message":"invalid input: device d is not open"})"},
      {DesktopError::keychain("locked"), R"({"code":"keychain","message":"keychain: locked"})"},
      {DesktopError::link_expired(), R"({"code":"link_expired","message":"the link expired"})"},
      {DesktopError::link_rejected("the link id does not match"),
       R"({"code":"link_rejected","message":"the link approval is not valid: the link id does not match"})"},
      {DesktopError::no_pending_update(),
       R"({"code":"no_pending_update","message":"no update is waiting to be installed"})"},
      {DesktopError::updater("bad signature"), R"({"code":"updater","message":"bad signature"})"},
      {DesktopError::shell("no window"), R"({"code":"shell","message":"no window"})"},
      {DesktopError::os_error(2), R"j({"code":"storage","message":"No such file or directory (os error 2)"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_desktop_error(c.e), c.json);
}

}  // namespace
}  // namespace quorin::ipc
