/*
 * Exports a small D-Bus interface whose four methods let a test drive the running program. Eval
 * runs script in the main window's page and returns its result as JSON, Close and Visible act on a
 * window by label, and ActivateMenu fires a menu bar item by id. on_call dispatches each call by
 * method name; Eval answers later from WebKit's callback, and the other methods answer at once.
 */
#include "shell/gtk/probe.h"

#include "shell/gtk/gtk_host.h"
#include "shell/gtk/menu_builder.h"
#include "shell/window_actions.h"

namespace quorin::shell::gtk {
namespace {

const char* kProbeXml =
    "<node><interface name='app.quorin.desktop.Probe'>"
    "<method name='Eval'><arg type='s' name='body' direction='in'/>"
    "<arg type='s' name='json' direction='out'/></method>"
    "<method name='Close'><arg type='s' name='label' direction='in'/></method>"
    "<method name='Visible'><arg type='s' name='label' direction='in'/>"
    "<arg type='b' name='visible' direction='out'/></method>"
    "<method name='ActivateMenu'><arg type='s' name='id' direction='in'/></method>"
    "</interface></node>";

// Runs `body` as the body of an async function in the main window's page and
// answers the JSON of its result.
void eval(GtkHost& host, const char* body, GDBusMethodInvocation* inv) {
  WebKitWebView* view = host.web_view(kMainWindow);
  if (!view) {
    g_dbus_method_invocation_return_error(inv, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no main window");
    return;
  }
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* inv = static_cast<GDBusMethodInvocation*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (!v) {
          // take_error hands the GError to the invocation, so it is not freed here.
          g_dbus_method_invocation_take_error(inv, error);
          return;
        }
        // An undefined result, as from a body with no return, is answered as the string "null"
        // rather than as an error. Any other value is serialised with no indentation.
        char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(s)", json ? json : "null"));
        g_free(json);
        g_object_unref(v);
      },
      inv);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer data) {
  auto& host = *static_cast<GtkHost*>(data);
  const gchar* arg = nullptr;
  // Every method of the interface takes exactly one string, so a single "(&s)" read serves all
  // four; the string is borrowed from params, not copied.
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "Eval") == 0) {
    eval(host, arg, inv);
  } else if (g_strcmp0(method, "Close") == 0) {
    if (GtkWindow* w = host.gtk_window(arg)) gtk_window_close(w);
    // Answers success even when no window has that label.
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (g_strcmp0(method, "Visible") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", host.window_visible(arg)));
  } else if (g_strcmp0(method, "ActivateMenu") == 0) {
    // The menu bar item with this id, as a click on it would.
    bool found = false;
    for (GtkWidget* bar : host.menu_bars()) {
      // Searching stops once one bar has the item, so a duplicate id on a later bar is not
      // activated.
      if (!found) found = activate_menu_item(bar, arg);
    }
    if (found) {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      g_dbus_method_invocation_return_error(inv, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such item");
    }
  }
}

}  // namespace

void export_probe(GDBusConnection* connection, const char* object_path, GtkHost& host) {
  // Static because the registration keeps the vtable's address for as long as the object stays
  // exported.
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kProbeXml, nullptr);
  // XML that does not parse leaves the probe unexported, with no error reported.
  if (!info) return;
  // The host is passed with no free function, so it must outlive the export.
  g_dbus_connection_register_object(connection, object_path, info->interfaces[0], &vtable, &host, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(info);
}

}  // namespace quorin::shell::gtk
