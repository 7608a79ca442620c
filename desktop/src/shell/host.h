// The narrow interface between the program and the window system: windows
// looked up by label, the application menu, the tray icon, the badge,
// notifications, events to the page, exit and restart. The GTK host
// implements it on Linux; tests use a recording fake. The bridge and the
// command bodies see only this interface, never GTK.
//
// Every method is called on the host's main thread except `post`, which any
// thread may call to get there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/menu.h"

namespace quorin::shell {

// A host failure, with the host's own text.
struct HostError {
  std::string text;
};

using HostResult = Result<Unit, HostError>;

class Host {
 public:
  virtual ~Host() = default;

  // Runs `fn` on the main thread, soon; never inline.
  virtual void post(std::function<void()> fn) = 0;

  // Windows. An absent label is no failure for the callers: they check
  // `has_window` first and skip.
  virtual bool has_window(std::string_view label) = 0;
  virtual HostResult unminimize_window(std::string_view label) = 0;
  virtual HostResult show_window(std::string_view label) = 0;
  virtual HostResult hide_window(std::string_view label) = 0;
  virtual HostResult focus_window(std::string_view label) = 0;
  virtual HostResult set_window_title(std::string_view label, std::string_view title) = 0;
  virtual bool window_visible(std::string_view label) = 0;

  // The application-wide menu (the main window's menu bar here), replacing
  // the one before.
  virtual HostResult set_app_menu(const Menu& menu) = 0;

  // The tray icon, created once; `has_tray` tells whether it exists.
  virtual HostResult create_tray(std::string_view id, std::string_view tooltip,
                                 const Menu& menu) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual HostResult set_tray_menu(std::string_view id, const Menu& menu) = 0;
  virtual HostResult set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;

  // The launcher badge: nullopt removes it.
  virtual HostResult set_badge(std::optional<uint32_t> count) = 0;

  // Hands one system notification to the notification service. `done` is
  // called once, on the main thread, with the outcome (the error carries the
  // service's text); the main loop never waits for the service meanwhile.
  virtual void notify(std::string_view title, std::string_view body,
                      std::function<void(HostResult)> done) = 0;

  // Sends `event` with the JSON text `payload` to the listeners of the page
  // in window `label`.
  virtual HostResult emit(std::string_view label, std::string_view event,
                          std::string_view payload_json) = 0;

  // Ends the event loop; the process exits with `status`.
  virtual void exit(int status) = 0;
  // Ends this process and starts the program again. Does not return.
  [[noreturn]] virtual void restart() = 0;
};

}  // namespace quorin::shell
