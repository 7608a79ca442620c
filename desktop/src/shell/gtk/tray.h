// The tray icon: an AppIndicator (StatusNotifierItem) with its menu, and its
// title standing in for the tooltip, which AppIndicator does not have. Owned
// by the GtkHost; main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/gtk/menu_builder.h"
#include "shell/host.h"

struct _AppIndicator;

namespace quorin::shell::gtk {

class Tray {
 public:
  // `actions` answer the menu's items and must outlive the tray.
  explicit Tray(const MenuActions* actions) : actions_(actions) {}
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Puts up the icon (a PNG image) under `id`, once.
  HostResult create(std::string_view id, std::string_view tooltip, const Menu& menu,
                    std::span<const uint8_t> icon_png);
  bool has(std::string_view id) const { return indicator_ && id_ == id; }
  HostResult set_menu(std::string_view id, const Menu& menu);
  HostResult set_tooltip(std::string_view id, std::string_view tooltip);

 private:
  const MenuActions* actions_;
  _AppIndicator* indicator_ = nullptr;
  std::string id_;
  GtkWidget* menu_ = nullptr;  // the menu shown now, held by this object
};

}  // namespace quorin::shell::gtk
