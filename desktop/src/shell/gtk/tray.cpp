/*
 * Puts up and updates the one tray icon through AppIndicator. `create` checks that the PNG
 * decodes, then writes its bytes to a per-user runtime folder, where the indicator finds the icon
 * by name. It then makes the indicator and hands the menu to `set_menu`. `set_menu` and
 * `set_tooltip` answer only for the id given to `create`. The object holds one reference to the
 * indicator and one to the current GTK menu, and the destructor drops both.
 */
#include "shell/gtk/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include <fmt/format.h>

#include "lib/app_id.h"
#include "shell/gtk/gerror.h"

namespace quorin::shell::gtk {
namespace {

constexpr const char* kTrayIconName = "quorin-tray";

}  // namespace

Tray::~Tray() {
  if (menu_) g_object_unref(menu_);
  if (indicator_) g_object_unref(indicator_);
}

HostResult Tray::create(std::string_view id, std::string_view tooltip, const Menu& menu,
                        std::span<const uint8_t> icon_png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return Err{take_gerror(error, "no PNG loader")};
  // The decoded image is thrown away: decoding only rejects bad bytes before anything is written.
  // `close` runs only when `write` succeeded, and it finishes the decode, so a truncated PNG fails
  // there.
  bool decoded = gdk_pixbuf_loader_write(loader, icon_png.data(), icon_png.size(), &error) &&
                 gdk_pixbuf_loader_close(loader, &error);
  g_object_unref(loader);
  if (!decoded) return Err{take_gerror(error, "the tray icon image does not decode")};

  // AppIndicator takes icons by name from a folder, so the stored image is
  // written out once per run.
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / std::string(kAppIdentifier);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string file = (dir / (std::string(kTrayIconName) + ".png")).string();
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(icon_png.data()),
                           static_cast<gssize>(icon_png.size()), &error)) {
    return Err{take_gerror(error, "cannot write the tray icon")};
  }
  indicator_ = app_indicator_new_with_path(std::string(kAppIdentifier).c_str(), kTrayIconName,
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.string().c_str());
  // This is set before `set_menu` because its `has` check needs both the indicator and this id.
  id_ = std::string(id);
  app_indicator_set_title(indicator_, std::string(tooltip).c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return set_menu(id, menu);
}

HostResult Tray::set_menu(std::string_view id, const Menu& menu) {
  if (!has(id)) return Err{HostError{fmt::format("no tray icon {}", id)}};
  GtkWidget* gtk_menu = build_menu_shell(menu.items, gtk_menu_new(), nullptr, actions_);
  // gtk_menu_new returns a floating reference, and sinking it gives this object its own reference.
  // That reference is released in the destructor or when the next menu replaces this one.
  g_object_ref_sink(gtk_menu);
  gtk_widget_show_all(gtk_menu);
  app_indicator_set_menu(indicator_, GTK_MENU(gtk_menu));
  // The old menu is released only after the indicator has been handed the new one.
  if (menu_) g_object_unref(menu_);
  menu_ = gtk_menu;
  return Unit{};
}

HostResult Tray::set_tooltip(std::string_view id, std::string_view tooltip) {
  if (!has(id)) return Err{HostError{fmt::format("no tray icon {}", id)}};
  app_indicator_set_title(indicator_, std::string(tooltip).c_str());
  return Unit{};
}

}  // namespace quorin::shell::gtk
