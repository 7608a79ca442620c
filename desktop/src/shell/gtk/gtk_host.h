// The Linux host: GTK 3 windows, each with its menu bar and a WebKitGTK web
// view of the application's page. The services it offers the program are
// each in a file of their own: the web context and views (web_view.h), the
// asset scheme (asset_scheme.h), the page bridge (page_bridge.h), menus
// (menu_builder.h), the tray icon (tray.h), the badge (launcher_badge.h) and
// notifications (notifications.h). Everything here runs on the GTK main
// thread; `post`, `emit` and the IPC responders are the only ways in from
// other threads, and they hand their work to the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc/invoke.h"
#include "shell/context.h"
#include "shell/gtk/menu_builder.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/page_bridge.h"
#include "shell/gtk/tray.h"
#include "shell/host.h"
#include "shell/window_state.h"

namespace quorin::shell::gtk {

class GtkHost final : public Host {
 public:
  // What the host calls back into the program for.
  struct Handlers {
    std::function<void(std::string_view id)> menu;             // handle_menu_event
    std::function<bool(std::string_view label)> close_request;  // true: refuse
    // An IPC request of the program's own commands; false when the name is
    // not a command.
    std::function<bool(ipc::Request)> invoke;
  };

  GtkHost(GtkApplication* app, const Context& context, std::filesystem::path state_file,
          std::filesystem::path data_dir, std::filesystem::path program,
          std::vector<std::string> argv);
  ~GtkHost() override;

  void set_handlers(Handlers h) { handlers_ = std::move(h); }

  // Creates the window of `config` (restoring its saved size and position).
  void create_window(const WindowConfig& config);
  // Starts loading the window's page from the embedded assets.
  void load_page(const WindowConfig& config);
  // Saves the state of every window (at hide and at shutdown).
  void save_window_states_now();

  int exit_status() const { return exit_status_; }

  // What the test probe reaches (probe.h): null or empty when absent.
  WebKitWebView* web_view(std::string_view label);
  GtkWindow* gtk_window(std::string_view label);
  std::vector<GtkWidget*> menu_bars();

  // Host
  void post(std::function<void()> fn) override;
  bool has_window(std::string_view label) override;
  HostResult unminimize_window(std::string_view label) override;
  HostResult show_window(std::string_view label) override;
  HostResult hide_window(std::string_view label) override;
  HostResult focus_window(std::string_view label) override;
  HostResult set_window_title(std::string_view label, std::string_view title) override;
  bool window_visible(std::string_view label) override;
  HostResult set_app_menu(const Menu& menu) override;
  HostResult create_tray(std::string_view id, std::string_view tooltip, const Menu& menu) override;
  bool has_tray(std::string_view id) override;
  HostResult set_tray_menu(std::string_view id, const Menu& menu) override;
  HostResult set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  HostResult set_badge(std::optional<uint32_t> count) override;
  void notify(std::string_view title, std::string_view body,
              std::function<void(HostResult)> done) override;
  HostResult emit(std::string_view label, std::string_view event,
                  std::string_view payload_json) override;
  void exit(int status) override;
  [[noreturn]] void restart() override;

 private:
  struct Window {
    std::string label;
    GtkWindow* window = nullptr;
    GtkBox* box = nullptr;
    GtkWidget* menu_bar = nullptr;
    GtkAccelGroup* accel = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<PageBridge> bridge;
    SavedWindow saved;
  };

  Window* find(std::string_view label);
  Window* find(GtkWindow* window);
  void apply_menu_bar(Window& w);
  void standard_action(StandardItem which);

  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget* w, GdkEvent* e, gpointer self);
  static gboolean on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer self);

  GtkApplication* app_;
  const Context& context_;
  std::filesystem::path state_file_;
  std::filesystem::path data_dir_;
  std::filesystem::path program_;
  std::vector<std::string> argv_;
  Handlers handlers_;
  // What a menu item of the menu bar or the tray does; lives as long as the
  // menus that point at it.
  MenuActions menu_actions_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::optional<Menu> app_menu_;  // the menu bar of every window
  Tray tray_{&menu_actions_};
  Notifications notifications_;
  int exit_status_ = 0;
};

}  // namespace quorin::shell::gtk
