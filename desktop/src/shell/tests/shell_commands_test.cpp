// The shell commands and the menu and window behaviours, against a recording
// host: labels, tooltip, badge, notifications, the pending update, menus.
#include <gtest/gtest.h>

#include "ipc/invoke.h"
#include "shell/labels.h"
#include "shell/menus.h"
#include "shell/pending_update.h"
#include "shell/shell_commands.h"
#include "shell/shell_state.h"
#include "shell/updater.h"
#include "shell/window_actions.h"
#include "shell/tests/fake_host.h"

namespace quorin::shell {
namespace {

using testing::FakeHost;

// Registers the shell commands with updates off and no updater, and fills the managed state with a
// recording host, empty shell state and an empty pending update. Each test gets a fresh fixture.
struct Fixture : ::testing::Test {
  ipc::CommandTable table;
  ipc::ManagedState state;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();

  Fixture() {
    register_shell_commands(table, AppInfo{"0.1.0", false}, nullptr);
    state.host = host;
    state.shell = std::make_shared<ShellState>();
    state.pending_update = std::make_shared<PendingUpdate>();
  }

  // Dispatches the way the program does. A command registered to answer later goes through start
  // and must have answered by the time start returns; with the fake host that holds, since it runs
  // posted work and notifications at once. Any other command runs its immediate body directly.
  ipc::Outcome call(std::string_view command, std::string_view json) {
    if (table.find_later(command)) {
      auto answer = start(command, json);
      if (!*answer) ADD_FAILURE() << command << " has not answered";
      // A missing answer is recorded as a test failure and replaced with a shell error, so the
      // test can continue.
      return answer->value_or(Err{ipc::Rejection(ipc::DesktopError::shell("no answer"))});
    }
    auto body = ipc::parse_json_body(json);
    EXPECT_TRUE(body.ok());
    ipc::Body b = std::move(*body);
    ipc::Invocation inv{command, ipc::Args(command, b), state};
    return (*table.find(command))(inv);
  }
  // Runs a body that answers later: its outcome once given, nullopt before.
  std::shared_ptr<std::optional<ipc::Outcome>> start(std::string_view command, std::string_view json) {
    // Shared so that the completion callback can fill it whenever the command answers, even after
    // start has returned.
    auto answer = std::make_shared<std::optional<ipc::Outcome>>();
    auto body = ipc::parse_json_body(json);
    EXPECT_TRUE(body.ok());
    ipc::Body b = std::move(*body);
    ipc::Invocation inv{command, ipc::Args(command, b), state};
    (*table.find_later(command))(inv, [answer](ipc::Outcome o) { *answer = std::move(o); });
    return answer;
  }
  // A rejection that is not a DesktopError is an argument error and reads as "argument".
  static std::string code(const ipc::Outcome& o) {
    const auto* e = std::get_if<ipc::DesktopError>(&o.error().what);
    return e ? std::string(ipc::desktop_error_code(*e)) : "argument";
  }
  static std::string message(const ipc::Outcome& o) {
    if (const auto* e = std::get_if<ipc::DesktopError>(&o.error().what)) {
      return ipc::desktop_error_message(*e);
    }
    return std::get<ipc::ArgError>(o.error().what).text;
  }
};

// Builds the labels object from the key table, so its keys follow kLabelKeys.
nlohmann::json labels_json(const Labels& l) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& k : kLabelKeys) j[std::string(k.key)] = l.*k.member;
  return j;
}

// Differs from the defaults in several fields, including an empty one and a repeated "{n}", so a
// change to the stored labels is easy to see.
Labels french() {
  Labels l;
  l.app_name = "Quorin FR";
  l.new_chat = "Nouvelle discussion";
  l.unread = "{n} non lus ({n})";
  l.minimize = "";
  return l;
}

using ShellCommands = Fixture;

TEST_F(ShellCommands, AppInfoAnswersThisOperatingSystem) {
  auto out = call("shell_app_info", "{}");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\"version\":\"0.1.0\",\"ciphersuite\":\"MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519\","
            "\"os\":\"linux\",\"updates\":false}");
}

// The unread count set beforehand reaches the tooltip through this unread label: "{n} non lus
// ({n})" with 3 becomes "3 non lus (3)", joined to the app name by a middle dot.
TEST_F(ShellCommands, SetLabelsRebuildsMenusTitleAndTooltip) {
  state.shell->set_unread(3);
  auto out = call("shell_set_labels", nlohmann::json{{"labels", labels_json(french())}}.dump());
  ASSERT_TRUE(out.ok()) << message(out);
  EXPECT_EQ(*out, "null");
  EXPECT_EQ(state.shell->labels(), french());
  EXPECT_EQ(host->titles["main"], "Quorin FR");
  EXPECT_EQ(host->tooltip, "Quorin FR \u00b7 3 non lus (3)");
  ASSERT_TRUE(host->app_menu && host->tray_menu);
  EXPECT_EQ(host->app_menu->items[0].text, "Quorin FR");
  // Tray item 1 follows the show item.
  EXPECT_EQ(host->tray_menu->items[1].text, "Nouvelle discussion");
}

// Each case resets the labels and the call log. An accepted body must store exactly the labels
// from french(); a refused one must leave the defaults and call no host method.
TEST_F(ShellCommands, SetLabelsReadsStrictly) {
  Labels defaults;
  nlohmann::json extra = labels_json(french());
  extra["twentieth"] = "ignored";
  nlohmann::json missing = labels_json(french());
  missing.erase("minimize");
  nlohmann::json wrong_type = labels_json(french());
  wrong_type["cut"] = 5;
  nlohmann::json as_array = nlohmann::json::array();
  for (const auto& k : kLabelKeys) as_array.push_back(french().*k.member);
  nlohmann::json short_array = as_array;
  short_array.erase(short_array.size() - 1);
  // Drops the closing brace of the object and appends a second appName, giving JSON text with a
  // repeated key, which a nlohmann::json object could not hold.
  const std::string dup_text =
      "{\"labels\":" + labels_json(french()).dump().substr(0, labels_json(french()).dump().size() - 1) +
      ",\"appName\":\"again\"}}";

  struct Case {
    const char* name;
    std::string body;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"extra key", nlohmann::json{{"labels", extra}}.dump(), true, ""},
      {"array of nineteen", nlohmann::json{{"labels", as_array}}.dump(), true, ""},
      {"missing key", nlohmann::json{{"labels", missing}}.dump(), false, "missing field `minimize`"},
      {"not a string", nlohmann::json{{"labels", wrong_type}}.dump(), false, "invalid type: integer `5`"},
      {"eighteen strings", nlohmann::json{{"labels", short_array}}.dump(), false, "invalid length 18"},
      {"repeated key", dup_text, false, "duplicate field `appName`"},
      {"no labels", "{}", false, "missing required key labels"},
      {"a string", "{\"labels\":\"x\"}", false, "invalid type"},
  };
  for (const auto& c : cases) {
    state.shell->set_labels(defaults);
    host->calls.clear();
    auto out = call("shell_set_labels", c.body);
    EXPECT_EQ(out.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(state.shell->labels(), french()) << c.name;
    } else {
      EXPECT_EQ(code(out), "argument") << c.name;
      EXPECT_NE(message(out).find(c.error_part), std::string::npos) << c.name << ": " << message(out);
      // Every argument error names the argument and the command as well as its specific reason.
      EXPECT_NE(message(out).find("invalid args `labels` for command `shell_set_labels`"),
                std::string::npos);
      // Refused before the body: nothing changed.
      EXPECT_EQ(state.shell->labels(), defaults) << c.name;
      EXPECT_TRUE(host->calls.empty()) << c.name;
    }
  }
}

// Fails the title step. The error comes back as a shell error with the host's text and the stored
// labels stay the defaults. The app menu, set before the title step, keeps the new labels, so
// earlier steps are not rolled back.
TEST_F(ShellCommands, SetLabelsHostFailureKeepsTheOldLabels) {
  host->failing["set_title"] = "title refused";
  auto out = call("shell_set_labels", nlohmann::json{{"labels", labels_json(french())}}.dump());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(code(out), "shell");
  EXPECT_EQ(message(out), "title refused");
  EXPECT_EQ(state.shell->labels(), Labels{});
  // What ran before the failure stays done.
  ASSERT_TRUE(host->app_menu.has_value());
  EXPECT_EQ(host->app_menu->items[0].text, "Quorin FR");
}

// With no window and no tray the command still succeeds and stores the labels, skipping the title
// and tray updates.
TEST_F(ShellCommands, SetLabelsWithoutTrayOrWindowSkipsThem) {
  host->tray = false;
  host->windows.clear();
  auto out = call("shell_set_labels", nlohmann::json{{"labels", labels_json(french())}}.dump());
  ASSERT_TRUE(out.ok()) << message(out);
  EXPECT_TRUE(host->titles.empty());
  EXPECT_FALSE(host->tray_menu.has_value());
  EXPECT_EQ(state.shell->labels(), french());
}

// A count of zero clears the badge (nullopt) and drops the count from the tooltip; the largest
// uint32 is accepted as it is.
TEST_F(ShellCommands, SetUnreadSetsBadgeAndTooltip) {
  struct Case {
    const char* body;
    std::optional<uint32_t> badge;
    const char* tooltip;
  };
  const Case cases[] = {
      {"{\"count\":3}", 3u, "Quorin \u00b7 3 unread"},
      {"{\"count\":1}", 1u, "Quorin \u00b7 1 unread"},
      {"{\"count\":0}", std::nullopt, "Quorin"},
      {"{\"count\":4294967295}", 4294967295u, "Quorin \u00b7 4294967295 unread"},
  };
  for (const auto& c : cases) {
    auto out = call("shell_set_unread", c.body);
    ASSERT_TRUE(out.ok()) << c.body << " " << message(out);
    ASSERT_TRUE(host->badge.has_value());
    EXPECT_EQ(*host->badge, c.badge) << c.body;
    EXPECT_EQ(host->tooltip, c.tooltip) << c.body;
    EXPECT_EQ(state.shell->unread(), c.badge.value_or(0));
  }
  // Refused bodies: missing, negative, fractional, a string, and one past the uint32 maximum. The
  // count from the last accepted case remains afterwards, so refused calls change nothing.
  for (const char* bad : {"{}", "{\"count\":-1}", "{\"count\":1.5}", "{\"count\":\"3\"}",
                          "{\"count\":4294967296}"}) {
    auto out = call("shell_set_unread", bad);
    EXPECT_FALSE(out.ok()) << bad;
    EXPECT_EQ(code(out), "argument") << bad;
  }
  EXPECT_EQ(state.shell->unread(), 4294967295u);
}

// The count is stored even though the badge fails: the state keeps 7 while the call reports the
// host's error.
TEST_F(ShellCommands, SetUnreadKeepsTheCountWhenTheHostFails) {
  host->failing["set_badge"] = "no dock";
  auto out = call("shell_set_unread", "{\"count\":7}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(code(out), "shell");
  EXPECT_EQ(message(out), "no dock");
  EXPECT_EQ(state.shell->unread(), 7u);
}

TEST_F(ShellCommands, NotifyHandsTitleAndBodyToTheService) {
  auto out = call("shell_notify", "{\"title\":\"Ada\",\"body\":\"hello\"}");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(host->calls.back(), "notify Ada|hello");

  // A service failure comes back as invalid_input, with "notification: " ahead of the service's
  // text.
  host->failing["notify"] = "The name org.freedesktop.Notifications was not provided";
  out = call("shell_notify", "{\"title\":\"Ada\",\"body\":\"hello\"}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(code(out), "invalid_input");
  EXPECT_EQ(message(out),
            "invalid input: notification: The name org.freedesktop.Notifications was not provided");

  host->calls.clear();
  // A missing body argument is refused before the host is called.
  out = call("shell_notify", "{\"title\":\"Ada\"}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(code(out), "argument");
  EXPECT_TRUE(host->calls.empty());
}

TEST_F(ShellCommands, NotifyAnswersWhenTheServiceHas) {
  // The body returns once the notification is handed over; the answer waits
  // for the service, not the caller.
  host->hold_notify = true;
  auto answer = start("shell_notify", "{\"title\":\"Ada\",\"body\":\"hello\"}");
  // The call has returned, but no answer exists while the service holds it.
  EXPECT_FALSE(answer->has_value());
  ASSERT_EQ(host->held_notify.size(), 1u);
  // Giving the held callback an error completes the call with that error.
  host->held_notify[0](Err{HostError{"the service is busy"}});
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(message(**answer), "invalid input: notification: the service is busy");
}

// The second call fails the same way as the first.
TEST_F(ShellCommands, InstallUpdateWithNothingPending) {
  for (int i = 0; i < 2; ++i) {
    auto out = call("shell_install_update", "{}");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(code(out), "no_pending_update");
    EXPECT_EQ(message(out), "no update is waiting to be installed");
  }
}

// A command that needs the host fails with a shell error, while shell_app_info needs none and
// still answers.
TEST_F(ShellCommands, WithoutAHostTheShellCommandsFailCleanly) {
  state.host.reset();
  auto out = call("shell_set_unread", "{\"count\":2}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(code(out), "shell");
  EXPECT_TRUE(call("shell_app_info", "{}").ok());
}

// A count of zero gives the app name alone. Any other count gives the name, a middle dot, and the
// label with every "{n}" replaced by the plain decimal count. In "{{n}}" only the inner "{n}" is
// replaced, giving "{1}".
TEST(Tooltip, Rules) {
  Labels l;
  struct Case {
    const char* unread_label;
    uint32_t count;
    const char* tooltip;
  };
  const Case cases[] = {
      {"{n} unread", 0, "Quorin"},
      {"{n} unread", 3, "Quorin \u00b7 3 unread"},
      {"unread", 5, "Quorin \u00b7 unread"},                  // no "{n}": unchanged
      {"{n} of {n}", 12, "Quorin \u00b7 12 of 12"},           // every "{n}"
      {"{{n}}", 1, "Quorin \u00b7 {1}"},
      {"", 2, "Quorin \u00b7 "},
      {"{n}", 1000000, "Quorin \u00b7 1000000"},              // no separators
  };
  for (const auto& c : cases) {
    l.unread = c.unread_label;
    EXPECT_EQ(tray_tooltip(l, c.count), c.tooltip) << c.unread_label << " " << c.count;
  }
}

// Default labels give four submenus, and chosen items are pinned by index, so reordering them
// shows here.
TEST(Menus, AppMenuHasFourSubmenusInOrder) {
  const Menu m = build_app_menu(Labels{});
  ASSERT_EQ(m.items.size(), 4u);
  std::vector<std::string> titles;
  for (const auto& s : m.items) titles.push_back(s.text);
  EXPECT_EQ(titles, (std::vector<std::string>{"Quorin", "Edit", "Chats", "Window"}));
  const auto& app = m.items[0].children;
  ASSERT_EQ(app.size(), 7u);
  EXPECT_EQ(app[2].id, "settings");
  EXPECT_EQ(app[2].text, "Settings\u2026");
  EXPECT_EQ(app[2].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(app[6].standard, StandardItem::Quit);
  EXPECT_EQ(m.items[1].children.size(), 7u);
  EXPECT_EQ(m.items[2].children[0].id, "new-chat");
  EXPECT_EQ(m.items[2].children[0].accelerator, "CmdOrCtrl+N");
  EXPECT_EQ(m.items[3].children[0].standard, StandardItem::Minimize);

  const Menu tray = build_tray_menu(Labels{});
  std::vector<std::string> ids;
  // Separators carry no id, so they are listed as "-".
  for (const auto& i : tray.items) ids.push_back(i.kind == MenuItem::Kind::Separator ? "-" : i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"show", "new-chat", "-", "quit"}));
  EXPECT_EQ(tray.items[0].text, "Show Quorin");
}

// Each item runs on a fresh host. new-chat and settings focus the main window and emit
// desktop:menu with the id as a JSON string. show focuses without an event, and quit exits with
// status 0 without focusing. An unknown id such as about does nothing.
TEST(MenuEvents, WhatEachItemDoes) {
  struct Case {
    const char* id;
    bool focused;
    const char* event;
    std::optional<int> exit;
  };
  const Case cases[] = {
      {"new-chat", true, "\"new-chat\"", std::nullopt},
      {"settings", true, "\"settings\"", std::nullopt},
      {"show", true, nullptr, std::nullopt},
      {"quit", false, nullptr, 0},
      {"about", false, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHost host;
    handle_menu_event(host, c.id);
    const bool focused =
        std::find(host.calls.begin(), host.calls.end(), "focus main") != host.calls.end();
    EXPECT_EQ(focused, c.focused) << c.id;
    if (c.event) {
      ASSERT_EQ(host.emitted.size(), 1u) << c.id;
      EXPECT_EQ(host.emitted[0].first, "desktop:menu");
      EXPECT_EQ(host.emitted[0].second, c.event);
    } else {
      EXPECT_TRUE(host.emitted.empty()) << c.id;
    }
    EXPECT_EQ(host.exited, c.exit) << c.id;
  }
}

// focus_main_window tries unminimize, show and focus in turn even when earlier steps fail, and
// does nothing without a main window. handle_close_request hides only the window labelled exactly
// "main" and returns whether it handled the request.
TEST(WindowActions, FocusTriesEveryStepAndCloseHidesMain) {
  FakeHost host;
  host.failing["unminimize"] = "x";
  host.failing["show"] = "y";
  focus_main_window(host);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"unminimize main", "show main", "focus main"}));

  host.calls.clear();
  host.windows.clear();
  focus_main_window(host);
  EXPECT_TRUE(host.calls.empty());

  FakeHost h2;
  EXPECT_TRUE(handle_close_request(h2, "main"));
  EXPECT_EQ(h2.calls, std::vector<std::string>{"hide main"});
  EXPECT_FALSE(handle_close_request(h2, "other"));
  EXPECT_FALSE(handle_close_request(h2, "Main"));
}

// Of the nine button and click pairs, only a left button release makes any host call.
TEST(TrayClicks, OnlyALeftButtonReleaseFocuses) {
  for (auto button : {TrayButton::Left, TrayButton::Right, TrayButton::Middle}) {
    for (auto click : {TrayClick::Up, TrayClick::Down, TrayClick::Double}) {
      FakeHost host;
      handle_tray_click(host, button, click);
      EXPECT_EQ(!host.calls.empty(), button == TrayButton::Left && click == TrayClick::Up);
    }
  }
}

// Only the exact, case-sensitive key "updater" counts, whatever its value, null and false
// included.
TEST(UpdatesEnabled, OnlyAnUpdaterEntryCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", false},
      {"{\"updater\":{}}", true},
      {"{\"updater\":null}", true},
      {"{\"updater\":false}", true},
      {"{\"Updater\":{}}", false},
      {"{\"notification\":{},\"updater\":{\"endpoints\":[]}}", true},
      {"{\"other\":1}", false},
  };
  for (const auto& [text, enabled] : cases) {
    EXPECT_EQ(updates_enabled(nlohmann::json::parse(text)), enabled) << text;
  }
}

}  // namespace
}  // namespace quorin::shell
