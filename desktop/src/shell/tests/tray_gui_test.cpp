// The tray icon, the launcher badge, notifications and quitting, observed on
// the private session bus: the test plays the panel's StatusNotifierWatcher,
// listens for the launcher-entry signal and starts (or not) a notification
// daemon.
#include <gtest/gtest.h>

#include <map>

#include "shell/tests/gui_harness.h"

namespace quorin::shell::testing {
namespace {

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// A panel's watcher: records the items that register.
class Watcher {
 public:
  // Registers the object at /StatusNotifierWatcher before asking for the bus name, so the object
  // is already in place by the time the name is owned. `this` is the user data for both handlers
  // and for the name callback, which is how they reach this instance's fields.
  Watcher() {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // Only method calls and property reads are handled. The set-property slot is null, which
    // matches the read-only properties in kWatcherXml.
    static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(session_bus(), "/StatusNotifierWatcher", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The only callback given is on_acquired, which sets `owned`. The test waits on that flag
    // before starting the program, so the program finds a watcher when it looks for one.
    owner_ = g_bus_own_name_on_connection(session_bus(), "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, nullptr, this,
                                          nullptr);
  }
  ~Watcher() { g_bus_unown_name(owner_); }
  // Becomes true in on_acquired when the bus grants the name. It is polled through wait_until.
  bool owned = false;
  // Where the registered tray item can be reached. An empty item_service means no item has
  // registered yet.
  std::string item_service, item_path;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<Watcher*>(self)->owned = true;
  }
  // Both methods carry one string argument. It is read with "&s", so it borrows from params and
  // lives only for this call. Only RegisterStatusNotifierItem records anything;
  // RegisterStatusNotifierHost is just answered.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      // The argument is either an object path or a bus name. If it is a path such as "/a/b" sent
      // by ":1.42", the item is ":1.42" at "/a/b". If it is a name such as ":1.42", the item is
      // ":1.42" at the fixed path "/StatusNotifierItem".
      if (arg[0] == '/') {
        self->item_service = sender;
        self->item_path = arg;
      } else {
        self->item_service = arg;
        self->item_path = "/StatusNotifierItem";
      }
    }
    // Both methods return nothing, so the reply is empty.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  // The two fixed properties are answered directly. Any other name gets a string array with zero
  // or one entry, built by joining service and path. For example, ":1.42" and
  // "/StatusNotifierItem" give ":1.42/StatusNotifierItem".
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    if (!self->item_service.empty()) {
      g_variant_builder_add(&b, "s", (self->item_service + self->item_path).c_str());
    }
    return g_variant_builder_end(&b);
  }
  guint owner_ = 0;
};

// Makes a synchronous call with a 10-second timeout. NO_AUTO_START makes a call to an unowned name
// fail instead of starting a service. An error becomes a non-fatal test failure and a null result.
// On success the caller must unref the reply. A null reply_type leaves the reply's signature
// unchecked.
GVariant* call(const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(
      session_bus(), dest.c_str(), path.c_str(), iface, method, params,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
      nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return out;
}

// Reads one StatusNotifierItem property through Properties.Get. The result is returned as text
// only when it is a string or an object path; the Menu property is an object path. Anything else,
// or a failed call, gives "".
std::string item_property(const Watcher& w, const char* name) {
  GVariant* out = call(w.item_service, w.item_path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!out) return {};
  GVariant* v = nullptr;
  g_variant_get(out, "(v)", &v);
  std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                          g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                      ? g_variant_get_string(v, nullptr)
                      : "";
  g_variant_unref(v);
  g_variant_unref(out);
  return s;
}

// The tray menu's items as label -> dbusmenu id, separators as "-".
std::vector<std::pair<std::string, int>> menu_items(const Watcher& w, const std::string& menu) {
  // GetLayout is called with parent 0, depth -1 and an empty property filter. The reply is
  // (revision, (id, properties, children)). Only the root's direct children are read, in the order
  // returned, so a vector index matches the menu position the tests use.
  std::vector<std::pair<std::string, int>> items;
  GVariant* out = call(w.item_service, menu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       "(u(ia{sv}av))");
  if (!out) return items;
  GVariant* layout = g_variant_get_child_value(out, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is a variant that boxes its own (id, properties, children) tuple, so it must be
    // unboxed before its fields can be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    // An entry whose type is "separator" becomes "-", and an entry without a label becomes "".
    // Entries of other types keep their label.
    items.emplace_back(g_strcmp0(type, "separator") == 0 ? "-" : (label ? label : ""), id);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(out);
  return items;
}

// Sends a "clicked" event for the given id, with int32 0 as data and 0 as timestamp. The reply is
// not type-checked and is discarded.
void click(const Watcher& w, const std::string& menu, int id) {
  GVariant* out = call(w.item_service, menu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (out) g_variant_unref(out);
}

// Counts the page's recorded events whose event is desktop:menu and whose payload equals id. id is
// pasted inside a single-quoted JavaScript literal. When the evaluation yields nothing, the count
// is 0.
size_t menu_events(const std::string& id) {
  auto v = probe_eval(
      "return window.quorinPage.events.filter(e => e.event === 'desktop:menu' && e.payload === '" +
      id + "').length;");
  return v ? v->get<size_t>() : 0;
}

TEST(TrayGui, ExportedIconMenuEventsBadgeAndQuit) {
  Watcher watcher;
  // The watcher must own its name before the program starts, or the tray icon would have nowhere
  // to register.
  ASSERT_TRUE(wait_until([&] { return watcher.owned; }, 10s));

  // The launcher-entry signal, whoever sends it.
  std::vector<std::pair<int64_t, bool>> badges;
  // Null sender and null path accept the Update signal from anyone. Argument 1 is the property
  // dictionary. When a key is absent, count stays -1 and visible stays FALSE, so a missing count
  // is visible in the recorded pair.
  guint sub = g_dbus_connection_signal_subscribe(
      session_bus(), nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
          gpointer data) {
        GVariant* props = g_variant_get_child_value(params, 1);
        gint64 count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(props, "count", "x", &count);
        g_variant_lookup(props, "count-visible", "b", &visible);
        static_cast<std::vector<std::pair<int64_t, bool>>*>(data)->emplace_back(count, visible);
        g_variant_unref(props);
      },
      &badges, nullptr);

  // The program starts only after the watcher and the signal subscription exist, so neither its
  // registration nor its first badge can be missed.
  TempHome home;
  Program program(home);
  ASSERT_TRUE(wait_for_page(90s));
  ASSERT_TRUE(wait_until([&] { return !watcher.item_service.empty(); }, 30s))
      << "the tray icon never registered";
  EXPECT_EQ(item_property(watcher, "Title"), "Quorin");
  const std::string menu = item_property(watcher, "Menu");
  ASSERT_FALSE(menu.empty());
  std::vector<std::pair<std::string, int>> items;
  // The assignment inside the predicate keeps the last layout read, so `items` holds the ids of
  // the four-entry menu once the wait succeeds.
  ASSERT_TRUE(wait_until([&] { return (items = menu_items(watcher, menu)).size() == 4; }, 10s));
  std::vector<std::string> labels;
  for (const auto& [label, id] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Quorin", "New Chat", "-", "Quit Quorin"}));

  // "new-chat" from the tray: the hidden window comes back and the page
  // hears of it exactly once.
  ASSERT_TRUE(probe_close("main"));
  // The test waits for the window to be hidden before clicking, so that the later visibility check
  // shows that the click brought the window back.
  ASSERT_TRUE(wait_until([] { return !probe_visible("main"); }, 10s));
  // Index 1 is "New Chat", as the label check above established.
  click(watcher, menu, items[1].second);
  EXPECT_TRUE(wait_until([] { return menu_events("new-chat") >= 1; }, 10s));
  EXPECT_TRUE(wait_until([] { return probe_visible("main"); }, 10s));
  // A round trip through the page after the event: no second copy arrives.
  ASSERT_TRUE(probe_eval("return await window.__QUORIN__.invoke('shell_app_info', {});"));
  EXPECT_EQ(menu_events("new-chat"), 1u);

  // Ctrl+, / the menu bar's settings item.
  ASSERT_TRUE(probe_activate_menu("settings"));
  EXPECT_TRUE(wait_until([] { return menu_events("settings") == 1; }, 10s));

  // The unread count: the launcher-entry signal and the tray title.
  auto set = probe_eval("return await window.__QUORIN__.invoke('shell_set_unread', {count: 3});");
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->is_null());
  EXPECT_TRUE(wait_until([&] { return !badges.empty(); }, 10s));
  ASSERT_FALSE(badges.empty());
  EXPECT_EQ(badges.back(), std::make_pair(int64_t{3}, true));
  EXPECT_TRUE(wait_until([&] { return item_property(watcher, "Title") == "Quorin \u00b7 3 unread"; }, 10s));

  // New labels reach the tray menu.
  auto relabel = probe_eval(
      "const l = {appName:'Q', about:'a', settings:'s', hide:'h', quit:'Sortir', edit:'e',"
      " undo:'u', redo:'r', cut:'c', copy:'co', paste:'p', selectAll:'sa', chats:'ch',"
      " newChat:'Nouveau', closeWindow:'cw', window:'w', minimize:'m', show:'Montrer',"
      " unread:'{n} non lus'};"
      "return await window.__QUORIN__.invoke('shell_set_labels', {labels: l});");
  ASSERT_TRUE(relabel.has_value());
  // With appName 'Q' and the unread template '{n} non lus', the title becomes "Q · 3 non lus". The
  // title is built from appName and from the template with the count put in for {n}.
  EXPECT_TRUE(wait_until([&] { return item_property(watcher, "Title") == "Q \u00b7 3 non lus"; }, 10s));
  std::vector<std::string> relabelled;
  ASSERT_TRUE(wait_until(
      [&] {
        relabelled.clear();
        for (const auto& [label, id] : menu_items(watcher, menu)) relabelled.push_back(label);
        return relabelled == std::vector<std::string>{"Montrer", "Nouveau", "-", "Sortir"};
      },
      10s));

  // "quit" ends the program with status 0.
  items = menu_items(watcher, menu);
  ASSERT_EQ(items.size(), 4u);
  click(watcher, menu, items[3].second);
  EXPECT_EQ(program.wait_exit(30s), 0);
  // The subscription is removed only after the program has exited, so a badge sent while the
  // program shuts down still lands in `badges`, which is alive until the end of this scope.
  g_dbus_connection_signal_unsubscribe(session_bus(), sub);
}

TEST(NotifyGui, WithoutADaemonTheServiceErrorIsAnswered) {
  // This test needs a bus on which nothing owns the notification name. Its result is an error
  // object whose message starts with "invalid input: notification: "; rfind with position 0 is a
  // prefix test.
  ASSERT_FALSE(name_has_owner("org.freedesktop.Notifications"));
  TempHome home;
  Program program(home);
  ASSERT_TRUE(wait_for_page(90s));
  auto out = probe_eval(
      "try { await window.__QUORIN__.invoke('shell_notify', {title: 'Ada', body: 'hi'});"
      " return 'shown'; } catch (e) { return e; }");
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->is_object()) << out->dump();
  EXPECT_EQ((*out)["code"], "invalid_input");
  EXPECT_EQ((*out)["message"].get<std::string>().rfind("invalid input: notification: ", 0), 0u)
      << out->dump();
}

// A notification service that takes the Notify calls and answers them only
// when the test says so.
class SilentNotifications {
 public:
  // Notify is the only method. on_call keeps the invocation without answering it, so the caller
  // waits until the test or the destructor replies.
  SilentNotifications() {
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>";
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    object_ = g_dbus_connection_register_object(session_bus(), "/org/freedesktop/Notifications",
                                                info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // No acquired callback is given, so tests poll name_has_owner to learn when the name is held.
    owner_ = g_bus_own_name_on_connection(session_bus(), "org.freedesktop.Notifications",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  }
  // Every invocation still held is answered with id 1 before the name and the object go away, so
  // no caller is left waiting. Invocations the test answered itself must be removed from `held`
  // first.
  ~SilentNotifications() {
    for (auto* inv : held) g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(session_bus(), object_);
  }
  // Invocations received but not yet answered, in arrival order.
  std::vector<GDBusMethodInvocation*> held;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      GDBusMethodInvocation* inv, gpointer self) {
    static_cast<SilentNotifications*>(self)->held.push_back(inv);
  }
  guint object_ = 0, owner_ = 0;
};

TEST(NotifyGui, ASilentServiceDoesNotHoldTheWindow) {
  SilentNotifications service;
  ASSERT_TRUE(wait_until([] { return name_has_owner("org.freedesktop.Notifications"); }, 10s));
  TempHome home;
  Program program(home);
  ASSERT_TRUE(wait_for_page(90s));
  // While the service sits on the notification, the page's next command is
  // answered: the main loop is not waiting for the service.
  auto info = probe_eval(
      "window.notified = window.__QUORIN__.invoke('shell_notify', {title: 'Ada', body: 'hi'})"
      "  .then(v => ({answer: v}), e => ({error: e}));"
      "return await window.__QUORIN__.invoke('shell_app_info', {});");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["version"], "0.1.0");
  // Exactly one held call shows that the Notify reached this service and is still waiting for an
  // answer.
  ASSERT_TRUE(wait_until([&] { return service.held.size() == 1; }, 10s));
  // The service's answer, when it comes, is the command's.
  g_dbus_method_invocation_return_dbus_error(service.held[0], "org.freedesktop.DBus.Error.LimitsExceeded",
                                             "too many notifications");
  // This invocation has now been answered, so it is removed to keep the destructor from answering
  // it a second time.
  service.held.clear();
  auto notified = probe_eval("return await window.notified;");
  ASSERT_TRUE(notified.has_value());
  EXPECT_EQ(*notified, (nlohmann::json{{"error",
                                        {{"code", "invalid_input"},
                                         {"message", "invalid input: notification: too many notifications"}}}}));
}

TEST(NotifyGui, ReachesTheNotificationDaemon) {
  TempHome home;
  GError* error = nullptr;
  // The daemon runs as a child process with its stderr silenced. The test waits up to 20 s for it
  // to take the notification name.
  GSubprocess* dunst = g_subprocess_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE, &error, "dunst", nullptr);
  ASSERT_NE(dunst, nullptr) << (error ? error->message : "");
  ASSERT_TRUE(wait_until([] { return name_has_owner("org.freedesktop.Notifications"); }, 20s));

  Program program(home);
  ASSERT_TRUE(wait_for_page(90s));
  auto out = probe_eval(
      "return await window.__QUORIN__.invoke('shell_notify', {title: 'Ada', body: 'hello there'});");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->is_null()) << out->dump();

  // Ask the daemon what it shows: close everything, then read its history.
  GVariant* closed = call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          "org.dunstproject.cmd0", "NotificationCloseAll", nullptr, nullptr);
  if (closed) g_variant_unref(closed);
  // Each poll is a 5-second call whose errors are ignored. The printed history is searched for
  // both the title and the body, so a notification that kept only one of them does not count.
  bool seen = wait_until(
      [&] {
        GVariant* hist = g_dbus_connection_call_sync(
            session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.dunstproject.cmd0", "NotificationListHistory", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!hist) return false;
        gchar* text = g_variant_print(hist, FALSE);
        const bool found = strstr(text, "Ada") && strstr(text, "hello there");
        g_free(text);
        g_variant_unref(hist);
        return found;
      },
      10s);
  EXPECT_TRUE(seen);
  // SIGTERM followed by a wait makes sure the daemon and its name are gone before the next test
  // checks for an owner.
  g_subprocess_send_signal(dunst, SIGTERM);
  g_subprocess_wait(dunst, nullptr, nullptr);
  g_object_unref(dunst);
}

}  // namespace
}  // namespace quorin::shell::testing
