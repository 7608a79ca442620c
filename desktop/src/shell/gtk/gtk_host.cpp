/*
 * Implements the Host interface on GTK 3. Each window is a GtkApplicationWindow holding a vertical
 * box, with an optional menu bar on top and a WebKit view below. The view is wired to a PageBridge
 * that forwards IPC requests to the program's invoke handler. Windows live in windows_ and are
 * found by label or by GtkWindow pointer. The configure and window-state signals keep each
 * window's saved geometry current, and save_window_states_now merges it into the state file at
 * hide, exit and restart. Work from other threads reaches the main loop through post, which queues
 * a one-shot idle callback.
 */
#include "shell/gtk/gtk_host.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "shell/gtk/asset_scheme.h"
#include "shell/gtk/launcher_badge.h"
#include "shell/gtk/web_view.h"
#include "shell/window_actions.h"

namespace quorin::shell::gtk {
namespace {

// Boxes the std::function so it can travel through a gpointer.
struct Posted {
  std::function<void()> fn;
};

// Runs the work once: returning G_SOURCE_REMOVE drops the source, and GLib then calls free_posted
// to delete the box.
gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

HostError no_window(std::string_view label) { return HostError{fmt::format("no window labelled {}", label)}; }

}  // namespace

GtkHost::GtkHost(GtkApplication* app, const Context& context, std::filesystem::path state_file,
                 std::filesystem::path data_dir, std::filesystem::path program,
                 std::vector<std::string> argv)
    : app_(app),
      context_(context),
      state_file_(std::move(state_file)),
      data_dir_(std::move(data_dir)),
      program_(std::move(program)),
      argv_(std::move(argv)),
      notifications_(context.package.product_name) {
  // Menu clicks reach the program only after set_handlers has supplied a menu handler; until then
  // they are dropped.
  menu_actions_.item = [this](std::string_view id) {
    if (handlers_.menu) handlers_.menu(id);
  };
  menu_actions_.standard = [this](StandardItem which) { standard_action(which); };
  // One web context is shared by every window's view; the destructor releases it.
  web_context_ = new_web_context(context_, data_dir_);
}

GtkHost::~GtkHost() {
  if (web_context_) g_object_unref(web_context_);
}

void GtkHost::post(std::function<void()> fn) {
  // Queued at G_PRIORITY_DEFAULT, which is above the usual idle priority; the Posted box is owned
  // by the source from here on.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

// Linear search over the open windows; if two windows share a label, the first one created wins.
GtkHost::Window* GtkHost::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}
GtkHost::Window* GtkHost::find(GtkWindow* window) {
  for (auto& w : windows_) {
    if (w->window == window) return w.get();
  }
  return nullptr;
}

WebKitWebView* GtkHost::web_view(std::string_view label) {
  Window* w = find(label);
  return w ? w->view : nullptr;
}

GtkWindow* GtkHost::gtk_window(std::string_view label) {
  Window* w = find(label);
  return w ? w->window : nullptr;
}

std::vector<GtkWidget*> GtkHost::menu_bars() {
  std::vector<GtkWidget*> out;
  for (auto& w : windows_) {
    if (w->menu_bar) out.push_back(w->menu_bar);
  }
  return out;
}

void GtkHost::create_window(const WindowConfig& config) {
  auto w = std::make_unique<Window>();
  w->label = config.label;
  GtkWindow* win = GTK_WINDOW(gtk_application_window_new(app_));
  w->window = win;
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_resizable(win, config.resizable);
  gtk_window_set_decorated(win, config.decorations);
  gtk_window_set_deletable(win, config.closable);
  gtk_window_set_keep_above(win, config.always_on_top);
  gtk_window_set_keep_below(win, config.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
  gtk_window_set_accept_focus(win, config.focusable);
  if (config.visible_on_all_workspaces) gtk_window_stick(win);
  // Only the bounds that were configured are set. A missing minimum side becomes 0 and a missing
  // maximum side G_MAXINT, so max_width 800 alone gives a maximum of 800 by G_MAXINT.
  GdkGeometry hints{};
  int hint_mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    hint_mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = config.max_width.value_or(G_MAXINT);
    hints.max_height = config.max_height.value_or(G_MAXINT);
    hint_mask |= GDK_HINT_MAX_SIZE;
  }
  if (hint_mask) gtk_window_set_geometry_hints(win, nullptr, &hints, GdkWindowHints(hint_mask));

  // The icon is used only when the RGBA buffer holds exactly size × size × 4 bytes, for example
  // 65536 bytes for a 128-pixel icon. Any other length skips the icon.
  if (context_.window_icon_rgba.size() ==
      static_cast<size_t>(context_.window_icon_size * context_.window_icon_size * 4)) {
    // Static bytes are not copied: the pixbuf points into context_'s buffer, so that buffer must
    // outlive the icon.
    GBytes* bytes = g_bytes_new_static(context_.window_icon_rgba.data(), context_.window_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                context_.window_icon_size, context_.window_icon_size,
                                                context_.window_icon_size * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }

  // The saved size and position win over the configuration's; visibility is
  // never restored.
  WindowStates saved = load_window_states(state_file_);
  // A saved entry also seeds w->saved, so an untouched window writes the same values back. Without
  // one, w->saved starts from the configured size and decorations.
  auto it = saved.find(config.label);
  if (it != saved.end()) {
    w->saved = it->second;
    gtk_window_set_default_size(win, it->second.width, it->second.height);
    gtk_window_move(win, it->second.x, it->second.y);
    gtk_window_set_decorated(win, it->second.decorated);
    if (it->second.maximized) gtk_window_maximize(win);
    if (it->second.fullscreen) gtk_window_fullscreen(win);
  } else {
    w->saved.width = config.width;
    w->saved.height = config.height;
    w->saved.decorated = config.decorations;
    gtk_window_set_default_size(win, config.width, config.height);
    if (config.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (config.maximized) gtk_window_maximize(win);
    if (config.fullscreen) gtk_window_fullscreen(win);
  }

  w->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->box));

  // The invoke callback answers false both when the command is unknown and when no invoke handler
  // has been set yet. The poster lets the bridge hand work back to the main loop.
  w->bridge = std::make_unique<PageBridge>(
      context_, config.label,
      [this](ipc::Request request) { return handlers_.invoke && handlers_.invoke(std::move(request)); },
      [this](std::function<void()> fn) { post(std::move(fn)); });
  // The view is packed at the end of the box, so a menu bar added later at the start sits above
  // it.
  w->view = new_web_view(web_context_, w->bridge->content(), config);
  w->bridge->attach(w->view);
  gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), this);

  // The reference is taken before the unique_ptr moves into windows_; the Window itself stays at
  // the same address.
  Window& ref = *w;
  windows_.push_back(std::move(w));
  // A window created after set_app_menu gets the current menu bar as well.
  if (app_menu_) apply_menu_bar(ref);
  // Shows the box and its children now; the window itself appears only when config.visible is set.
  gtk_widget_show_all(GTK_WIDGET(ref.box));
  if (config.visible) {
    gtk_widget_show(GTK_WIDGET(win));
    if (config.focus) gtk_window_present(win);
  }
}

void GtkHost::load_page(const WindowConfig& config) {
  if (Window* w = find(config.label)) {
    webkit_web_view_load_uri(w->view, (std::string(kOrigin) + config.url).c_str());
  }
}

void GtkHost::save_window_states_now() {
  // The file is read first, so entries of windows not open in this run are kept; each open window
  // overwrites its own entry.
  WindowStates states = load_window_states(state_file_);
  for (const auto& w : windows_) states[w->label] = w->saved;
  save_window_states(state_file_, states);
}

// Windows ---------------------------------------------------------------

bool GtkHost::has_window(std::string_view label) { return find(label) != nullptr; }

HostResult GtkHost::unminimize_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{no_window(label)};
  gtk_window_deiconify(w->window);
  return Unit{};
}

HostResult GtkHost::show_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{no_window(label)};
  gtk_widget_show(GTK_WIDGET(w->window));
  return Unit{};
}

HostResult GtkHost::hide_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{no_window(label)};
  // Hiding a window writes the state of all windows to the file first.
  save_window_states_now();
  gtk_widget_hide(GTK_WIDGET(w->window));
  return Unit{};
}

HostResult GtkHost::focus_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{no_window(label)};
  gtk_window_present(w->window);
  return Unit{};
}

HostResult GtkHost::set_window_title(std::string_view label, std::string_view title) {
  Window* w = find(label);
  if (!w) return Err{no_window(label)};
  gtk_window_set_title(w->window, std::string(title).c_str());
  return Unit{};
}

bool GtkHost::window_visible(std::string_view label) {
  Window* w = find(label);
  return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
}

// The menu bar -------------------------------------------------------------

void GtkHost::apply_menu_bar(Window& w) {
  // Rebuilding removes the old bar and accelerator group first, so calling this again for a new
  // menu leaves no stale shortcuts on the window.
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  if (w.accel) {
    gtk_window_remove_accel_group(w.window, w.accel);
    g_object_unref(w.accel);
  }
  w.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window, w.accel);
  w.menu_bar = build_menu_shell(app_menu_->items, gtk_menu_bar_new(), w.accel, &menu_actions_);
  gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
  // Moving the bar to position 0 keeps it above the web view, which was packed from the end.
  gtk_box_reorder_child(w.box, w.menu_bar, 0);
  gtk_widget_show_all(w.menu_bar);
}

HostResult GtkHost::set_app_menu(const Menu& menu) {
  app_menu_ = menu;
  for (auto& w : windows_) apply_menu_bar(*w);
  return Unit{};
}

// Edit and window commands target the active window, or the main window when none is active. An
// active window this host does not know gives a null focused, and the command does nothing.
void GtkHost::standard_action(StandardItem which) {
  Window* main = find(kMainWindow);
  GtkWindow* active = gtk_application_get_active_window(app_);
  Window* focused = active ? find(active) : main;
  auto edit = [&](const char* command) {
    if (focused) webkit_web_view_execute_editing_command(focused->view, command);
  };
  switch (which) {
    case StandardItem::About:
      gtk_show_about_dialog(main ? main->window : nullptr, "program-name",
                            context_.package.product_name.c_str(), "version",
                            context_.package.version.to_string().c_str(), nullptr);
      break;
    case StandardItem::Hide:
      // The results are ignored: each label comes from windows_, so every lookup succeeds.
      for (auto& w : windows_) (void)hide_window(w->label);
      break;
    case StandardItem::Quit:
      // Unqualified exit here is the member GtkHost::exit, which saves states and quits the
      // application rather than ending the process at once.
      exit(0);
      break;
    case StandardItem::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardItem::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardItem::CloseWindow:
      if (focused) gtk_window_close(focused->window);
      break;
    case StandardItem::Minimize:
      if (focused) gtk_window_iconify(focused->window);
      break;
  }
}

// The services of their own files ------------------------------------------

HostResult GtkHost::create_tray(std::string_view id, std::string_view tooltip, const Menu& menu) {
  return tray_.create(id, tooltip, menu, context_.tray_icon_png);
}
bool GtkHost::has_tray(std::string_view id) { return tray_.has(id); }
HostResult GtkHost::set_tray_menu(std::string_view id, const Menu& menu) { return tray_.set_menu(id, menu); }
HostResult GtkHost::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return tray_.set_tooltip(id, tooltip);
}

HostResult GtkHost::set_badge(std::optional<uint32_t> count) {
  // The bus connection can be null when the application has no D-Bus connection;
  // send_launcher_badge receives it as it is.
  return send_launcher_badge(g_application_get_dbus_connection(G_APPLICATION(app_)), count);
}

void GtkHost::notify(std::string_view title, std::string_view body, std::function<void(HostResult)> done) {
  notifications_.show(g_application_get_dbus_connection(G_APPLICATION(app_)), title, body, std::move(done));
}

HostResult GtkHost::emit(std::string_view label, std::string_view event, std::string_view payload_json) {
  Window* w = find(label);
  if (!w) return Err{no_window(label)};
  return w->bridge->emit(event, payload_json);
}

// Exit and restart -----------------------------------------------------------

void GtkHost::exit(int status) {
  // The status is only recorded for exit_status(); g_application_quit makes the main loop return
  // instead of ending the process here.
  exit_status_ = status;
  save_window_states_now();
  g_application_quit(G_APPLICATION(app_));
}

void GtkHost::restart() {
  save_window_states_now();
  // The bus name must be free before the new program asks for it, or the new
  // program would take itself for a second launch and leave.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
  }
  // execv needs a null-terminated array of mutable char pointers. They point into argv_, which
  // stays alive because execv replaces the process image.
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  execv(program_.c_str(), args.data());
  // execv returns only on failure. _Exit then ends the process at once, without destructors or
  // atexit handlers, because the bus is already closed.
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

// Window signals ----------------------------------------------------------

gboolean GtkHost::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  Window* w = host->find(GTK_WINDOW(widget));
  // Returning TRUE keeps GTK from destroying the window. With no close handler, or a window this
  // host does not know, the close goes ahead.
  if (!w || !host->handlers_.close_request) return FALSE;
  return host->handlers_.close_request(w->label) ? TRUE : FALSE;
}

gboolean GtkHost::on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  Window* w = host->find(GTK_WINDOW(widget));
  // Geometry is recorded only in the normal state. A maximized or fullscreen window therefore
  // keeps the size and position it had before, and is restored to them.
  if (w && !w->saved.maximized && !w->saved.fullscreen) {
    gtk_window_get_size(w->window, &w->saved.width, &w->saved.height);
    gtk_window_get_position(w->window, &w->saved.x, &w->saved.y);
  }
  return FALSE;
}

gboolean GtkHost::on_window_state(GtkWidget* widget, GdkEventWindowState* e, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  if (Window* w = host->find(GTK_WINDOW(widget))) {
    // The flags are re-read from every state event, so leaving maximize or fullscreen clears them
    // and on_configure starts recording again.
    w->saved.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->saved.fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    w->saved.decorated = gtk_window_get_decorated(w->window);
  }
  return FALSE;
}

}  // namespace quorin::shell::gtk
