// The application menu, the tray icon and its tooltip, built from Labels,
// and what a menu choice does. Main thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "shell/host.h"
#include "shell/labels.h"
#include "shell/menu.h"

namespace quorin::shell {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kMenuEvent = "desktop:menu";

// Four submenus: `appName`, `edit`, `chats`, `window`.
Menu build_app_menu(const Labels& labels);
// "show", "new-chat", separator, "quit".
Menu build_tray_menu(const Labels& labels);
// Creates the tray icon "main" with the default labels.
HostResult build_tray(Host& host);
// Sets the tooltip of tray "main" (nothing when there is no tray).
HostResult update_tray_tooltip(Host& host, const Labels& labels, uint32_t unread);

// One activation of an item of either menu.
void handle_menu_event(Host& host, std::string_view id);

enum class TrayButton { Left, Right, Middle };
enum class TrayClick { Up, Down, Double };
void handle_tray_click(Host& host, TrayButton button, TrayClick click);

}  // namespace quorin::shell
