/*
 * Turns plain MenuItem trees into GTK menu widgets, recursing through submenus, and wires each
 * clickable item's "activate" signal to the MenuActions callbacks. Program items carry their id as
 * object data, which both the activate handler and activate_menu_item read back, so a search by id
 * reaches the same callback as a click. Standard items carry their StandardItem instead, and only
 * program items get keyboard accelerators.
 */
#include "shell/gtk/menu_builder.h"

#include <string>

namespace quorin::shell::gtk {
namespace {

constexpr const char* kItemId = "quorin-id";
constexpr const char* kStandard = "quorin-standard";

// "CmdOrCtrl+N" -> Ctrl + n; only the modifiers and keys the menus use.
bool parse_accelerator(std::string_view accel, guint& key, GdkModifierType& mods) {
  mods = GdkModifierType(0);
  // Each pass peels off one "Mod+" prefix and stops at the last '+' or at a trailing one, so
  // "Ctrl++" yields Control with the key '+'. An unknown modifier rejects the whole accelerator.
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
  // Only a single-character key is accepted; "Ctrl+F5" ends with "F5" and returns false, so that
  // item gets no accelerator.
  if (accel.size() != 1) return false;
  // Lowercased so "N" maps to the n keyval; Shift must be spelled out as a modifier.
  key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(accel[0])));
  return key != 0;
}

GtkWidget* build_item(const MenuItem& item, GtkAccelGroup* accel, const MenuActions* actions) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
      GtkWidget* top = gtk_menu_item_new_with_label(item.text.c_str());
      GtkWidget* sub = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      build_menu_shell(item.children, sub, accel, actions);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      return top;
    }
    case MenuItem::Kind::Standard: {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      // Stored off by one because g_object_get_data returns null for missing data; the handler
      // subtracts the one again.
      g_object_set_data(G_OBJECT(mi), kStandard, GINT_TO_POINTER(static_cast<int>(item.standard) + 1));
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* actions = static_cast<const MenuActions*>(data);
                         int which = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), kStandard));
                         if (actions->standard) actions->standard(StandardItem(which - 1));
                       }),
                       const_cast<MenuActions*>(actions));
      return mi;
    }
    case MenuItem::Kind::Item: {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      // The item owns its own copy of the id, freed together with the widget.
      g_object_set_data_full(G_OBJECT(mi), kItemId, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                         auto* actions = static_cast<const MenuActions*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kItemId));
                         if (actions->item && id) actions->item(id);
                       }),
                       const_cast<MenuActions*>(actions));
      guint key = 0;
      GdkModifierType mods;
      // An accelerator that fails to parse is dropped silently, and the item still works by click.
      if (accel && !item.accelerator.empty() && parse_accelerator(item.accelerator, key, mods)) {
        gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      }
      return mi;
    }
  }
  // Reached only for a kind value outside the enum's cases, which then shows as a separator.
  return gtk_separator_menu_item_new();
}

}  // namespace

GtkWidget* build_menu_shell(const std::vector<MenuItem>& items, GtkWidget* shell, GtkAccelGroup* accel,
                            const MenuActions* actions) {
  for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(item, accel, actions));
  return shell;
}

// Depth-first search with an explicit stack over the shell and every submenu, and the first item
// whose id matches is activated. Standard items carry no id, so they are never found here.
bool activate_menu_item(GtkWidget* shell, std::string_view id) {
  std::vector<GtkWidget*> todo{shell};
  while (!todo.empty()) {
    GtkWidget* current = todo.back();
    todo.pop_back();
    GList* children = gtk_container_get_children(GTK_CONTAINER(current));
    for (GList* c = children; c; c = c->next) {
      auto* mi = GTK_WIDGET(c->data);
      const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kItemId));
      if (item_id && id == item_id) {
        g_list_free(children);
        gtk_menu_item_activate(GTK_MENU_ITEM(mi));
        return true;
      }
      if (GTK_IS_MENU_ITEM(mi)) {
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(mi))) todo.push_back(sub);
      }
    }
    g_list_free(children);
  }
  return false;
}

}  // namespace quorin::shell::gtk
