// System notifications through libnotify, on behalf of the program. Owned by
// the GtkHost; main thread only.
#pragma once

#include <string>
#include <string_view>

#include "shell/host.h"

namespace quorin::shell::gtk {

class Notifications {
 public:
  explicit Notifications(std::string app_name);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Hands one notification to the notification service.
  HostResult show(std::string_view title, std::string_view body);

 private:
  std::string app_name_;
  bool ready_ = false;  // libnotify is initialised
};

}  // namespace quorin::shell::gtk
