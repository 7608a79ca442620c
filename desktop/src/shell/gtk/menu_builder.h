// Draws a menu of plain data (shell/menu.h) as GTK widgets: the menu bar of
// a window and the tray icon's menu. An activated item calls back through
// `MenuActions`, which must outlive the widgets. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string_view>
#include <vector>

#include "shell/menu.h"

namespace quorin::shell::gtk {

struct MenuActions {
  std::function<void(std::string_view id)> item;  // an item of the program's own
  std::function<void(StandardItem)> standard;     // a standard item
};

// Appends `items` to `shell` (a menu bar or a menu) and returns it. `accel`,
// when not null, receives the keyboard accelerators of the items.
GtkWidget* build_menu_shell(const std::vector<MenuItem>& items, GtkWidget* shell, GtkAccelGroup* accel,
                            const MenuActions* actions);

// Activates the program's item `id` below `shell`, as a click on it would;
// false when no item has that id.
bool activate_menu_item(GtkWidget* shell, std::string_view id);

}  // namespace quorin::shell::gtk
