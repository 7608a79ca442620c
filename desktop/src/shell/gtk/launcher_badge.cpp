/*
 * Builds the Unity launcher-entry "Update" signal for this program's desktop file and broadcasts
 * it on the session bus. It then flushes so the signal is on the wire before the call returns; a
 * failure at either step comes back as a HostError.
 */
#include "shell/gtk/launcher_badge.h"

#include <string>

#include <fmt/format.h>

#include "lib/app_id.h"
#include "shell/gtk/gerror.h"

namespace quorin::shell::gtk {
namespace {

constexpr const char* kLauncherPath = "/app/quorin/desktop/launcher";

}  // namespace

HostResult send_launcher_badge(GDBusConnection* bus, std::optional<uint32_t> count) {
  if (!bus) return Err{HostError{"no session bus for the launcher badge"}};
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // nullopt sends count 0 with count-visible false, so the badge is hidden rather than showing
  // zero.
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  const std::string app_uri = fmt::format("application://{}.desktop", kAppIdentifier);
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus, nullptr, kLauncherPath, "com.canonical.Unity.LauncherEntry",
                                     "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                     &error)) {
    return Err{take_gerror(error, "cannot send the launcher badge")};
  }
  if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
    return Err{take_gerror(error, "cannot send the launcher badge")};
  }
  return Unit{};
}

}  // namespace quorin::shell::gtk
