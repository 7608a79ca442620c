#include "shell/gtk/notifications.h"

#include <libnotify/notify.h>

#include "lib/app_id.h"
#include "shell/gtk/gerror.h"

namespace quorin::shell::gtk {

Notifications::Notifications(std::string app_name) : app_name_(std::move(app_name)) {
  // The notification service: a failure here shows up on the first notify.
  ready_ = notify_init(app_name_.c_str());
}

Notifications::~Notifications() {
  if (ready_) notify_uninit();
}

HostResult Notifications::show(std::string_view title, std::string_view body) {
  if (!ready_) ready_ = notify_init(app_name_.c_str());
  if (!ready_) return Err{HostError{"the notification service cannot be reached"}};
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  notify_notification_set_hint(n, "desktop-entry", g_variant_new_string(std::string(kAppIdentifier).c_str()));
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) return Err{take_gerror(error, "the notification was not shown")};
  return Unit{};
}

}  // namespace quorin::shell::gtk
