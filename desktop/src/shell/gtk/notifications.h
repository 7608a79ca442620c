// System notifications: the Notify call of the desktop notification service
// (org.freedesktop.Notifications) on the session bus, made asynchronously so
// that a slow or silent service never holds the main loop. Owned by the
// GtkHost; main thread only.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/host.h"

namespace quorin::shell::gtk {

class Notifications {
 public:
  // `app_name` is the application the service shows the notifications for.
  explicit Notifications(std::string app_name) : app_name_(std::move(app_name)) {}

  // Hands one notification to the service on `bus` and returns at once;
  // `done` gets the service's answer on the main loop: success, or its error
  // text. A service that is not running is started by the bus when it can be.
  void show(GDBusConnection* bus, std::string_view title, std::string_view body,
            std::function<void(HostResult)> done);

 private:
  std::string app_name_;
};

}  // namespace quorin::shell::gtk
