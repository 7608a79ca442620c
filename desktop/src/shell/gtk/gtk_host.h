// The Linux host: GTK 3 windows, a WebKitGTK web view serving the embedded
// assets from the "quorin" scheme, the menu bar, an AppIndicator tray icon,
// libnotify notifications and the launcher-entry badge. Everything here runs
// on the GTK main thread; `post`, `emit` and the IPC responders are the only
// ways in from other threads, and they hand their work to the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipc/invoke.h"
#include "shell/context.h"
#include "shell/host.h"
#include "shell/window_state.h"

struct _AppIndicator;

namespace quorin::shell::gtk {

inline constexpr const char* kScheme = "quorin";
inline constexpr const char* kOrigin = "quorin://localhost/";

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
  // Exports the test probe on the session bus (see gtk_host.cpp).
  void export_probe(GDBusConnection* connection, const char* object_path);

  int exit_status() const { return exit_status_; }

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
  HostResult notify(std::string_view title, std::string_view body) override;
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
    GtkHost* host = nullptr;
    SavedWindow saved;
    // event name -> handler ids of the page now loaded
    std::map<std::string, std::set<int64_t>> listeners;
  };

  Window* find(std::string_view label);
  Window* find(WebKitWebView* view);
  Window* find(GtkWindow* window);
  void apply_menu_bar(Window& w);
  GtkWidget* build_menu_shell(const std::vector<MenuItem>& items, GtkWidget* shell,
                              GtkAccelGroup* accel);
  GtkWidget* build_gtk_menu_item(const MenuItem& item, GtkAccelGroup* accel);
  void standard_action(StandardItem which);
  void on_script_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
  void answer_plugin(Window& w, bool local, const std::string& command, const std::string& args,
                     WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);

  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget* w, GdkEvent* e, gpointer self);
  static gboolean on_window_state(GtkWidget* w, GdkEventWindowState* e, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent e, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType t, gpointer self);
  static gboolean on_message(WebKitUserContentManager* m, JSCValue* v,
                             WebKitScriptMessageReply* r, gpointer self);
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_probe_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                            gpointer self);

  GtkApplication* app_;
  const Context& context_;
  std::filesystem::path state_file_;
  std::filesystem::path data_dir_;
  std::filesystem::path program_;
  std::vector<std::string> argv_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::optional<Menu> app_menu_;  // the menu bar of every window
  _AppIndicator* tray_ = nullptr;
  std::string tray_id_;
  GtkWidget* tray_menu_ = nullptr;
  Handlers handlers_;
  bool notify_ready_ = false;
  int exit_status_ = 0;
};

}  // namespace quorin::shell::gtk
