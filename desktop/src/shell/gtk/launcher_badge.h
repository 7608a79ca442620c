// The unread badge: the launcher-entry signal (com.canonical.Unity.LauncherEntry)
// that docks and panels listening for it show on the program's icon. Main
// thread only.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>

#include "shell/host.h"

namespace quorin::shell::gtk {

// Sends the count on `bus`; nullopt takes the badge away.
HostResult send_launcher_badge(GDBusConnection* bus, std::optional<uint32_t> count);

}  // namespace quorin::shell::gtk
