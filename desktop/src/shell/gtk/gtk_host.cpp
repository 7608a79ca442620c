#include "shell/gtk/gtk_host.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "lib/app_id.h"
#include "shell/assets.h"
#include "shell/gtk/bridge_script.h"

namespace quorin::shell::gtk {
namespace {

constexpr const char* kLauncherPath = "/app/quorin/desktop/launcher";
constexpr const char* kTrayIconName = "quorin-tray";

std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

HostError gerror_text(GError* e, std::string_view fallback) {
  HostError out{e ? e->message : std::string(fallback)};
  if (e) g_error_free(e);
  return out;
}

// "CmdOrCtrl+N" -> Ctrl + n; only the modifiers and keys the menus use.
bool parse_accelerator(std::string_view accel, guint& key, GdkModifierType& mods) {
  mods = GdkModifierType(0);
  while (true) {
    size_t plus = accel.find('+');
    if (plus == std::string_view::npos || plus + 1 == accel.size()) break;
    std::string_view mod = accel.substr(0, plus);
    if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "CommandOrControl") {
      mods = GdkModifierType(mods | GDK_CONTROL_MASK);
    } else if (mod == "Shift") {
      mods = GdkModifierType(mods | GDK_SHIFT_MASK);
    } else if (mod == "Alt") {
      mods = GdkModifierType(mods | GDK_MOD1_MASK);
    } else {
      return false;
    }
    accel = accel.substr(plus + 1);
  }
  if (accel.size() != 1) return false;
  key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(accel[0])));
  return key != 0;
}

// The pending answer of one script message: the reply and the JavaScript
// context its value is made in. Touched only on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(bool ok, std::string_view json) {
    std::string text = fmt::format("{{\"ok\":{},\"value\":{}}}", ok ? "true" : "false", json);
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

const char* kProbeXml =
    "<node><interface name='app.quorin.desktop.Probe'>"
    "<method name='Eval'><arg type='s' name='body' direction='in'/>"
    "<arg type='s' name='json' direction='out'/></method>"
    "<method name='Close'><arg type='s' name='label' direction='in'/></method>"
    "<method name='Visible'><arg type='s' name='label' direction='in'/>"
    "<arg type='b' name='visible' direction='out'/></method>"
    "<method name='ActivateMenu'><arg type='s' name='id' direction='in'/></method>"
    "</interface></node>";

}  // namespace

GtkHost::GtkHost(GtkApplication* app, const Context& context, std::filesystem::path state_file,
                 std::filesystem::path data_dir, std::filesystem::path program,
                 std::vector<std::string> argv)
    : app_(app),
      context_(context),
      state_file_(std::move(state_file)),
      data_dir_(std::move(data_dir)),
      program_(std::move(program)),
      argv_(std::move(argv)) {
  // The notification service: a failure here shows up on the first notify.
  notify_ready_ = notify_init(context_.package.product_name.c_str());

  const std::string web_data = (data_dir_ / "webview").string();
  const std::string web_cache =
      (std::filesystem::path(g_get_user_cache_dir()) / std::string(kAppIdentifier)).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

GtkHost::~GtkHost() {
  if (tray_menu_) g_object_unref(tray_menu_);
  if (tray_) g_object_unref(tray_);
  if (web_context_) g_object_unref(web_context_);
  if (notify_ready_) notify_uninit();
}

void GtkHost::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

GtkHost::Window* GtkHost::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}
GtkHost::Window* GtkHost::find(WebKitWebView* view) {
  for (auto& w : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}
GtkHost::Window* GtkHost::find(GtkWindow* window) {
  for (auto& w : windows_) {
    if (w->window == window) return w.get();
  }
  return nullptr;
}

void GtkHost::create_window(const WindowConfig& config) {
  auto w = std::make_unique<Window>();
  w->label = config.label;
  w->host = this;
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

  if (context_.window_icon_rgba.size() ==
      static_cast<size_t>(context_.window_icon_size * context_.window_icon_size * 4)) {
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

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::quorin", G_CALLBACK(on_message),
                   w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quorin",
                                                                        nullptr);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_javascript(settings, config.javascript);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  GdkRGBA bg{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
             config.background.a / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);
  gtk_box_pack_end(w->box, GTK_WIDGET(w->view), TRUE, TRUE, 0);

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);

  Window& ref = *w;
  windows_.push_back(std::move(w));
  if (app_menu_) apply_menu_bar(ref);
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
  WindowStates states = load_window_states(state_file_);
  for (const auto& w : windows_) states[w->label] = w->saved;
  save_window_states(state_file_, states);
}

// Windows ---------------------------------------------------------------

bool GtkHost::has_window(std::string_view label) { return find(label) != nullptr; }

HostResult GtkHost::unminimize_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{HostError{fmt::format("no window labelled {}", label)}};
  gtk_window_deiconify(w->window);
  return Unit{};
}

HostResult GtkHost::show_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{HostError{fmt::format("no window labelled {}", label)}};
  gtk_widget_show(GTK_WIDGET(w->window));
  return Unit{};
}

HostResult GtkHost::hide_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{HostError{fmt::format("no window labelled {}", label)}};
  save_window_states_now();
  gtk_widget_hide(GTK_WIDGET(w->window));
  return Unit{};
}

HostResult GtkHost::focus_window(std::string_view label) {
  Window* w = find(label);
  if (!w) return Err{HostError{fmt::format("no window labelled {}", label)}};
  gtk_window_present(w->window);
  return Unit{};
}

HostResult GtkHost::set_window_title(std::string_view label, std::string_view title) {
  Window* w = find(label);
  if (!w) return Err{HostError{fmt::format("no window labelled {}", label)}};
  gtk_window_set_title(w->window, std::string(title).c_str());
  return Unit{};
}

bool GtkHost::window_visible(std::string_view label) {
  Window* w = find(label);
  return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
}

// Menus ------------------------------------------------------------------

GtkWidget* GtkHost::build_gtk_menu_item(const MenuItem& item, GtkAccelGroup* accel) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
      GtkWidget* top = gtk_menu_item_new_with_label(item.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      build_menu_shell(item.children, sub, accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      return top;
    }
    case MenuItem::Kind::Standard: {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data(G_OBJECT(mi), "quorin-standard",
                        GINT_TO_POINTER(static_cast<int>(item.standard) + 1));
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         int which = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "quorin-standard"));
                         static_cast<GtkHost*>(self)->standard_action(StandardItem(which - 1));
                       }),
                       this);
      return mi;
    }
    case MenuItem::Kind::Item: {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(mi), "quorin-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* host = static_cast<GtkHost*>(self);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorin-id"));
                         if (host->handlers_.menu && id) host->handlers_.menu(id);
                       }),
                       this);
      guint key = 0;
      GdkModifierType mods;
      if (accel && !item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods)) {
        gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      return mi;
    }
  }
  return gtk_separator_menu_item_new();
}

GtkWidget* GtkHost::build_menu_shell(const std::vector<MenuItem>& items, GtkWidget* shell,
                                     GtkAccelGroup* accel) {
  for (const auto& item : items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_gtk_menu_item(item, accel));
  }
  return shell;
}

void GtkHost::apply_menu_bar(Window& w) {
  if (w.menu_bar) gtk_widget_destroy(w.menu_bar);
  if (w.accel) {
    gtk_window_remove_accel_group(w.window, w.accel);
    g_object_unref(w.accel);
  }
  w.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window, w.accel);
  w.menu_bar = build_menu_shell(app_menu_->items, gtk_menu_bar_new(), w.accel);
  gtk_box_pack_start(w.box, w.menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(w.box, w.menu_bar, 0);
  gtk_widget_show_all(w.menu_bar);
}

HostResult GtkHost::set_app_menu(const Menu& menu) {
  app_menu_ = menu;
  for (auto& w : windows_) apply_menu_bar(*w);
  return Unit{};
}

void GtkHost::standard_action(StandardItem which) {
  Window* main = find("main");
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
      for (auto& w : windows_) (void)hide_window(w->label);
      break;
    case StandardItem::Quit:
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

// Tray -------------------------------------------------------------------

HostResult GtkHost::create_tray(std::string_view id, std::string_view tooltip, const Menu& menu) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return Err{gerror_text(error, "no PNG loader")};
  bool decoded = gdk_pixbuf_loader_write(loader, context_.tray_icon_png.data(),
                                         context_.tray_icon_png.size(), &error) &&
                 gdk_pixbuf_loader_close(loader, &error);
  g_object_unref(loader);
  if (!decoded) return Err{gerror_text(error, "the tray icon image does not decode")};

  // AppIndicator takes icons by name from a folder, so the stored image is
  // written out once per run.
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) /
                              std::string(kAppIdentifier);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string file = (dir / (std::string(kTrayIconName) + ".png")).string();
  if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(context_.tray_icon_png.data()),
                           static_cast<gssize>(context_.tray_icon_png.size()), &error)) {
    return Err{gerror_text(error, "cannot write the tray icon")};
  }
  tray_ = app_indicator_new_with_path(std::string(kAppIdentifier).c_str(), kTrayIconName,
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      dir.string().c_str());
  tray_id_ = std::string(id);
  // AppIndicator has no tooltip; its title is what panels show instead.
  app_indicator_set_title(tray_, std::string(tooltip).c_str());
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  return set_tray_menu(id, menu);
}

bool GtkHost::has_tray(std::string_view id) { return tray_ && tray_id_ == id; }

HostResult GtkHost::set_tray_menu(std::string_view id, const Menu& menu) {
  if (!has_tray(id)) return Err{HostError{fmt::format("no tray icon {}", id)}};
  GtkWidget* gtk_menu = build_menu_shell(menu.items, gtk_menu_new(), nullptr);
  g_object_ref_sink(gtk_menu);
  gtk_widget_show_all(gtk_menu);
  app_indicator_set_menu(tray_, GTK_MENU(gtk_menu));
  if (tray_menu_) g_object_unref(tray_menu_);
  tray_menu_ = gtk_menu;
  return Unit{};
}

HostResult GtkHost::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  if (!has_tray(id)) return Err{HostError{fmt::format("no tray icon {}", id)}};
  app_indicator_set_title(tray_, std::string(tooltip).c_str());
  return Unit{};
}

// Badge and notifications -------------------------------------------------

HostResult GtkHost::set_badge(std::optional<uint32_t> count) {
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_));
  if (!bus) return Err{HostError{"no session bus for the launcher badge"}};
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  const std::string app_uri = fmt::format("application://{}.desktop", kAppIdentifier);
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus, nullptr, kLauncherPath, "com.canonical.Unity.LauncherEntry",
                                     "Update", g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                     &error)) {
    return Err{gerror_text(error, "cannot send the launcher badge")};
  }
  if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
    return Err{gerror_text(error, "cannot send the launcher badge")};
  }
  return Unit{};
}

HostResult GtkHost::notify(std::string_view title, std::string_view body) {
  if (!notify_ready_) notify_ready_ = notify_init(context_.package.product_name.c_str());
  if (!notify_ready_) return Err{HostError{"the notification service cannot be reached"}};
  NotifyNotification* n =
      notify_notification_new(std::string(title).c_str(), std::string(body).c_str(), nullptr);
  notify_notification_set_hint(n, "desktop-entry",
                               g_variant_new_string(std::string(kAppIdentifier).c_str()));
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) return Err{gerror_text(error, "the notification was not shown")};
  return Unit{};
}

// Events -----------------------------------------------------------------

HostResult GtkHost::emit(std::string_view label, std::string_view event,
                         std::string_view payload_json) {
  Window* w = find(label);
  if (!w) return Err{HostError{fmt::format("no window labelled {}", label)}};
  auto it = w->listeners.find(std::string(event));
  if (it == w->listeners.end() || it->second.empty()) return Unit{};
  std::string script = fmt::format("window.__QUORIN__.__dispatch({}, {});", json_string(event),
                                   payload_json);
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return Unit{};
}

void GtkHost::exit(int status) {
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
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  execv(program_.c_str(), args.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
  std::_Exit(1);
}

// Window signals ----------------------------------------------------------

gboolean GtkHost::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  Window* w = host->find(GTK_WINDOW(widget));
  if (!w || !host->handlers_.close_request) return FALSE;
  return host->handlers_.close_request(w->label) ? TRUE : FALSE;
}

gboolean GtkHost::on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  Window* w = host->find(GTK_WINDOW(widget));
  if (w && !w->saved.maximized && !w->saved.fullscreen) {
    gtk_window_get_size(w->window, &w->saved.width, &w->saved.height);
    gtk_window_get_position(w->window, &w->saved.x, &w->saved.y);
  }
  return FALSE;
}

gboolean GtkHost::on_window_state(GtkWidget* widget, GdkEventWindowState* e, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  if (Window* w = host->find(GTK_WINDOW(widget))) {
    w->saved.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->saved.fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    w->saved.decorated = gtk_window_get_decorated(w->window);
  }
  return FALSE;
}

void GtkHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent e, gpointer self) {
  // A new page has none of the old page's listeners.
  if (e != WEBKIT_LOAD_STARTED) return;
  if (Window* w = static_cast<GtkHost*>(self)->find(view)) w->listeners.clear();
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && g_str_has_prefix(uri, kOrigin) &&
      type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    return FALSE;
  }
  // The window only ever shows the application's own pages; a link the user
  // follows to the web opens in the browser instead.
  webkit_policy_decision_ignore(d);
  if (uri && webkit_navigation_action_is_user_gesture(action) &&
      (g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "http://"))) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  return TRUE;
}

// The asset scheme -----------------------------------------------------------

void GtkHost::on_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkHost*>(self)->serve(request);
}

void GtkHost::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto fail = [&](int code, const char* text) {
    GError* e = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
  };
  // Only the application's own origin is served.
  if (!uri || !(g_str_has_prefix(uri, kOrigin) || g_strcmp0(uri, "quorin://localhost") == 0)) {
    return fail(G_IO_ERROR_PERMISSION_DENIED, "not the application's origin");
  }
  const Asset* asset = resolve_asset(context_.assets, path ? path : "/");
  if (!asset) return fail(G_IO_ERROR_NOT_FOUND, "no such asset");
  auto bytes = asset_bytes(*asset);
  if (!bytes) return fail(G_IO_ERROR_INVALID_DATA, bytes.error().c_str());
  const size_t size = bytes->size();
  GBytes* data = g_bytes_new(bytes->data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(content_type(asset->key));
  // WebKit reads the type from the response object, the page from the
  // header: both are set.
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (is_html(asset->key)) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                csp_header(context_, asset->key, fresh_nonce()).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The bridge -------------------------------------------------------------------

gboolean GtkHost::on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Window*>(data);
  w->host->on_script_message(w->view, value, reply);
  return TRUE;
}

void GtkHost::on_script_message(WebKitWebView* view, JSCValue* value,
                                WebKitScriptMessageReply* reply) {
  Window* w = find(view);
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
  auto text_of = [value](const char* name) -> std::optional<std::string> {
    JSCValue* v = jsc_value_object_get_property(value, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
      char* raw = jsc_value_to_string(v);
      out = std::string(raw ? raw : "");
      g_free(raw);
    }
    if (v) g_object_unref(v);
    return out;
  };
  std::optional<std::string> cmd, arg_text;
  if (w && jsc_value_is_object(value)) {
    cmd = text_of("cmd");
    arg_text = text_of("args");
  }
  if (!cmd || !arg_text) {
    pending->answer(false, json_string("malformed bridge message"));
    return;
  }
  std::string command = std::move(*cmd);
  std::string args = std::move(*arg_text);
  const char* page = webkit_web_view_get_uri(view);
  const bool local = page && g_str_has_prefix(page, kOrigin);
  if (!local) {
    // Remote content never reaches the program's commands or the host's.
    pending->answer(false, json_string(fmt::format("{} not allowed for remote content", command)));
    return;
  }
  if (command.rfind("plugin:", 0) == 0) {
    nlohmann::json j = nlohmann::json::parse(args, nullptr, false);
    if (!host_command_allowed(context_, command, w->label, local)) {
      pending->answer(false, json_string(fmt::format("{} not allowed on window {}", command, w->label)));
      return;
    }
    if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) {
      pending->answer(false, json_string(fmt::format("invalid args for command {}", command)));
      return;
    }
    const std::string event = j["event"].get<std::string>();
    if (command == "plugin:event|listen" && j.contains("handler") && j["handler"].is_number_integer()) {
      const int64_t id = j["handler"].get<int64_t>();
      w->listeners[event].insert(id);
      pending->answer(true, std::to_string(id));
    } else if (command == "plugin:event|unlisten" && j.contains("eventId") &&
               j["eventId"].is_number_integer()) {
      w->listeners[event].erase(j["eventId"].get<int64_t>());
      pending->answer(true, "null");
    } else {
      pending->answer(false, json_string(fmt::format("invalid args for command {}", command)));
    }
    return;
  }
  auto body = ipc::parse_json_body(args);
  if (!body) {
    pending->answer(false, json_string(body.error()));
    return;
  }
  ipc::Request request;
  request.command = command;
  request.body = std::move(*body);
  // Task answers arrive on worker threads; the page is only touched from the
  // main loop. The reply is released there too: the responder holds it by
  // address only, and the posted delivery owns it.
  PendingReply* owned = pending.get();
  request.responder = [this, owned](ipc::Answer answer) {
    post([owned, answer = std::move(answer)] {
      owned->answer(answer.ok, answer.json);
      delete owned;
    });
  };
  if (handlers_.invoke && handlers_.invoke(std::move(request))) {
    (void)pending.release();  // consumed: the responder answers exactly once
  } else {
    pending->answer(false, json_string(ipc::command_not_found(command)));
  }
}

// The test probe ---------------------------------------------------------------
//
// In the test build of the program, the running program answers a few calls on
// the session bus so that tests under Xvfb can read the page, press the close
// button and pick menu items as a person would. Never exported otherwise.

void GtkHost::export_probe(GDBusConnection* connection, const char* object_path) {
  static const GDBusInterfaceVTable vtable{on_probe_call, nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kProbeXml, nullptr);
  if (!info) return;
  g_dbus_connection_register_object(connection, object_path, info->interfaces[0], &vtable, this,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void GtkHost::on_probe_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                            gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "Eval") == 0) {
    Window* w = host->find("main");
    if (!w) {
      g_dbus_method_invocation_return_error(inv, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no main window");
      return;
    }
    webkit_web_view_call_async_javascript_function(
        w->view, arg, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* inv = static_cast<GDBusMethodInvocation*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (!v) {
            g_dbus_method_invocation_take_error(inv, error);
            return;
          }
          char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
          g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", json ? json : "null"));
          g_free(json);
          g_object_unref(v);
        },
        inv);
  } else if (g_strcmp0(method, "Close") == 0) {
    if (Window* w = host->find(std::string_view(arg))) gtk_window_close(w->window);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (g_strcmp0(method, "Visible") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", host->window_visible(arg)));
  } else if (g_strcmp0(method, "ActivateMenu") == 0) {
    // Activates the menu bar item with this id, as a click on it would.
    bool found = false;
    for (auto& w : host->windows_) {
      if (!w->menu_bar || found) continue;
      std::vector<GtkWidget*> todo{w->menu_bar};
      while (!todo.empty() && !found) {
        GtkWidget* shell = todo.back();
        todo.pop_back();
        GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
        for (GList* c = children; c; c = c->next) {
          auto* mi = GTK_WIDGET(c->data);
          const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorin-id"));
          if (id && g_strcmp0(id, arg) == 0) {
            gtk_menu_item_activate(GTK_MENU_ITEM(mi));
            found = true;
            break;
          }
          if (GTK_IS_MENU_ITEM(mi)) {
            if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(mi))) todo.push_back(sub);
          }
        }
        g_list_free(children);
      }
    }
    if (found) {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      g_dbus_method_invocation_return_error(inv, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such item");
    }
  }
}

}  // namespace quorin::shell::gtk
