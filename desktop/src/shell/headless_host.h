// The host of the headless driver: no window, no menu bar, no tray, no badge
// and no notification service. Window and tray steps find nothing and are
// skipped, as they are when a window or the tray is absent; a notification
// fails with the text the page would see without a notification service.
#pragma once

#include <cstdlib>

#include "shell/host.h"

namespace quorin::shell {

class HeadlessHost final : public Host {
 public:
  void post(std::function<void()> fn) override { fn(); }
  bool has_window(std::string_view) override { return false; }
  HostResult unminimize_window(std::string_view) override { return Unit{}; }
  HostResult show_window(std::string_view) override { return Unit{}; }
  HostResult hide_window(std::string_view) override { return Unit{}; }
  HostResult focus_window(std::string_view) override { return Unit{}; }
  HostResult set_window_title(std::string_view, std::string_view) override { return Unit{}; }
  bool window_visible(std::string_view) override { return false; }
  HostResult set_app_menu(const Menu&) override { return Unit{}; }
  HostResult create_tray(std::string_view, std::string_view, const Menu&) override { return Unit{}; }
  bool has_tray(std::string_view) override { return false; }
  HostResult set_tray_menu(std::string_view, const Menu&) override { return Unit{}; }
  HostResult set_tray_tooltip(std::string_view, std::string_view) override { return Unit{}; }
  HostResult set_badge(std::optional<uint32_t>) override { return Unit{}; }
  void notify(std::string_view, std::string_view, std::function<void(HostResult)> done) override {
    done(Err{HostError{"no notification service in the headless driver"}});
  }
  HostResult emit(std::string_view, std::string_view, std::string_view) override { return Unit{}; }
  void exit(int status) override { std::exit(status); }
  [[noreturn]] void restart() override { std::abort(); }
};

}  // namespace quorin::shell
