/*
 * Sends desktop notifications with an asynchronous D-Bus Notify call. show hands the completion
 * callback to the call as a heap object. on_reply, run later on the main loop, takes it back,
 * reports success or the service's error text through it, and frees it.
 */
#include "shell/gtk/notifications.h"

#include <memory>

#include "lib/app_id.h"

namespace quorin::shell::gtk {
namespace {

using Done = std::function<void(HostResult)>;

void on_reply(GObject* bus, GAsyncResult* result, gpointer data) {
  // Owning the callback here frees it on both the error and the success path.
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) {
    // The service's own text, without the D-Bus error name in front of it.
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    HostError e{error->message};
    g_error_free(error);
    return (*done)(Err{std::move(e)});
  }
  // The notification id in the reply is not used.
  g_variant_unref(reply);
  (*done)(Unit{});
}

}  // namespace

void Notifications::show(GDBusConnection* bus, std::string_view title, std::string_view body, Done done) {
  // Without a bus the callback runs before show returns, rather than on a later pass of the loop.
  if (!bus) return done(Err{HostError{"no session bus for notifications"}});
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(std::string(kAppIdentifier).c_str()));
  // app name, replaces id, icon, summary, body, actions, hints, expiry (the
  // service's default)
  GVariant* params = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", std::string(title).c_str(),
                                   std::string(body).c_str(), &actions, &hints, -1);
  // The expected reply type (u) makes a reply of any other shape arrive as an error. The -1
  // timeout leaves the call's timeout to the bus default.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_reply, new Done(std::move(done)));
}

}  // namespace quorin::shell::gtk
