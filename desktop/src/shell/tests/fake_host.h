// A Host that records what the program asks of the window system, with
// switchable failures, for tests without a window.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/host.h"

namespace quorin::shell::testing {

// Every window-system action goes through act. act logs "<method> <argument>" into calls and fails
// when failing names the method. The recorded state changes only on success, so a test can check
// both what was attempted and what took effect.
class FakeHost : public Host {
 public:
  // What exists.
  std::set<std::string> windows{"main"};
  // Whether a tray exists; has_tray also requires the id "main".
  bool tray = true;
  // What was done, one line per call, in order.
  std::vector<std::string> calls;
  std::map<std::string, std::string> titles;
  std::string tooltip;
  std::optional<Menu> app_menu, tray_menu;
  // The outer optional tells whether set_badge ever succeeded; the inner one holds the count it
  // was given, empty when the badge was cleared.
  std::optional<std::optional<uint32_t>> badge;
  std::vector<std::pair<std::string, std::string>> emitted;  // event, payload
  // Empty until exit is called.
  std::optional<int> exited;
  bool restarted = false;
  // Failures to inject: the method name -> the host's text.
  std::map<std::string, std::string> failing;

  // Runs the task at once on the caller's thread, so work the program posts to its main loop
  // happens inside the call under test.
  void post(std::function<void()> fn) override { fn(); }
  bool has_window(std::string_view label) override { return windows.count(std::string(label)); }
  HostResult unminimize_window(std::string_view label) override { return act("unminimize", label); }
  HostResult show_window(std::string_view label) override { return act("show", label); }
  HostResult hide_window(std::string_view label) override { return act("hide", label); }
  HostResult focus_window(std::string_view label) override { return act("focus", label); }
  HostResult set_window_title(std::string_view label, std::string_view title) override {
    auto r = act("set_title", label);
    if (r) titles[std::string(label)] = title;
    return r;
  }
  // Every window is reported visible.
  bool window_visible(std::string_view) override { return true; }
  HostResult set_app_menu(const Menu& menu) override {
    auto r = act("set_app_menu", "");
    if (r) app_menu = menu;
    return r;
  }
  HostResult create_tray(std::string_view id, std::string_view tip, const Menu& menu) override {
    auto r = act("create_tray", id);
    if (r) {
      tray = true;
      tooltip = tip;
      tray_menu = menu;
    }
    return r;
  }
  bool has_tray(std::string_view id) override { return tray && id == "main"; }
  HostResult set_tray_menu(std::string_view id, const Menu& menu) override {
    auto r = act("set_tray_menu", id);
    if (r) tray_menu = menu;
    return r;
  }
  HostResult set_tray_tooltip(std::string_view id, std::string_view tip) override {
    auto r = act("set_tray_tooltip", id);
    if (r) tooltip = tip;
    return r;
  }
  HostResult set_badge(std::optional<uint32_t> count) override {
    // The logged argument is the count, or "none" when the badge is cleared.
    auto r = act("set_badge", count ? std::to_string(*count) : "none");
    if (r) badge = count;
    return r;
  }
  // Answers at once, or, with `hold_notify`, keeps the answer for the test
  // to give.
  bool hold_notify = false;
  // Callbacks kept while hold_notify is set. Calling one gives the answer the service would have
  // given, with whatever outcome the test passes.
  std::vector<std::function<void(HostResult)>> held_notify;
  void notify(std::string_view title, std::string_view body, std::function<void(HostResult)> done) override {
    auto r = act("notify", std::string(title) + "|" + std::string(body));
    // The call is logged and any injected failure is computed either way; with hold_notify that
    // result is dropped and the test supplies its own later.
    if (hold_notify) held_notify.push_back(std::move(done));
    else done(std::move(r));
  }
  HostResult emit(std::string_view label, std::string_view event, std::string_view payload) override {
    auto r = act("emit", label);
    if (r) emitted.emplace_back(event, payload);
    return r;
  }
  // Records the status instead of ending the process.
  void exit(int status) override {
    calls.push_back("exit " + std::to_string(status));
    exited = status;
  }
  // Throws so that a test can catch the restart; being noreturn, it never returns to its caller.
  [[noreturn]] void restart() override { throw Restarted{}; }
  struct Restarted {};

 private:
  // Shared by every recording method: it logs the call, then returns the injected text as an error
  // if one is set for this name, and success otherwise.
  HostResult act(const std::string& what, std::string_view arg) {
    calls.push_back(what + " " + std::string(arg));
    auto it = failing.find(what);
    if (it != failing.end()) return Err{HostError{it->second}};
    return Unit{};
  }
};

}  // namespace quorin::shell::testing
