/*
 * Builds the application and tray menus from Labels and turns menu choices and tray clicks into
 * host calls. The item ids given here ("settings", "new-chat", "show", "quit") are the ones
 * `handle_menu_event` matches. Standard items carry no id and bring the platform's own action.
 */
#include "shell/menus.h"

#include "shell/window_actions.h"

namespace quorin::shell {

Menu build_app_menu(const Labels& l) {
  using S = StandardItem;
  Menu m;
  m.items.push_back(MenuItem::submenu(l.app_name, {
      MenuItem::standard_item(S::About, l.about),
      MenuItem::separator(),
      MenuItem::item("settings", l.settings, "CmdOrCtrl+,"),
      MenuItem::separator(),
      MenuItem::standard_item(S::Hide, l.hide),
      MenuItem::separator(),
      MenuItem::standard_item(S::Quit, l.quit),
  }));
  m.items.push_back(MenuItem::submenu(l.edit, {
      MenuItem::standard_item(S::Undo, l.undo),
      MenuItem::standard_item(S::Redo, l.redo),
      MenuItem::separator(),
      MenuItem::standard_item(S::Cut, l.cut),
      MenuItem::standard_item(S::Copy, l.copy),
      MenuItem::standard_item(S::Paste, l.paste),
      MenuItem::standard_item(S::SelectAll, l.select_all),
  }));
  m.items.push_back(MenuItem::submenu(l.chats, {
      MenuItem::item("new-chat", l.new_chat, "CmdOrCtrl+N"),
      MenuItem::separator(),
      MenuItem::standard_item(S::CloseWindow, l.close_window),
  }));
  m.items.push_back(MenuItem::submenu(l.window, {
      MenuItem::standard_item(S::Minimize, l.minimize),
  }));
  return m;
}

Menu build_tray_menu(const Labels& l) {
  Menu m;
  m.items = {
      MenuItem::item("show", l.show),
      MenuItem::item("new-chat", l.new_chat),
      MenuItem::separator(),
      MenuItem::item("quit", l.quit),
  };
  return m;
}

HostResult build_tray(Host& host) {
  const Labels defaults;
  // The tray starts with the default labels and the app name as its tooltip; later label and
  // unread updates replace both.
  return host.create_tray(kTrayId, defaults.app_name, build_tray_menu(defaults));
}

HostResult update_tray_tooltip(Host& host, const Labels& labels, uint32_t unread) {
  if (!host.has_tray(kTrayId)) return Unit{};
  return host.set_tray_tooltip(kTrayId, tray_tooltip(labels, unread));
}

void handle_menu_event(Host& host, std::string_view id) {
  // Both ids raise the main window and send the id to the page as a JSON string, so "new-chat"
  // goes out as the payload "\"new-chat\"". A failed emit is ignored, and unknown ids do nothing.
  if (id == "new-chat" || id == "settings") {
    focus_main_window(host);
    (void)host.emit(kMainWindow, kMenuEvent, "\"" + std::string(id) + "\"");
  } else if (id == "show") {
    focus_main_window(host);
  } else if (id == "quit") {
    host.exit(0);
  }
}

void handle_tray_click(Host& host, TrayButton button, TrayClick click) {
  // Only a left-button release raises the window; every other button and click kind is ignored.
  if (button == TrayButton::Left && click == TrayClick::Up) focus_main_window(host);
}

}  // namespace quorin::shell
