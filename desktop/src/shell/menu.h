// A menu as plain data, built by the program and drawn by the host. Items
// with an id are the program's own and reach `handle_menu_event` when
// activated; standard items bring the platform's own action.
#pragma once

#include <string>
#include <vector>

namespace quorin::shell {

enum class StandardItem {
  About, Hide, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, CloseWindow, Minimize,
};

struct MenuItem {
  enum class Kind { Item, Standard, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;           // Item only
  std::string text;         // Item, Standard, Submenu
  std::string accelerator;  // Item only: "CmdOrCtrl+N" form, or empty
  StandardItem standard = StandardItem::About;
  std::vector<MenuItem> children;  // Submenu only

  static MenuItem item(std::string id, std::string text, std::string accel = {}) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accel);
    return m;
  }
  static MenuItem standard_item(StandardItem s, std::string text) {
    MenuItem m;
    m.kind = Kind::Standard;
    m.standard = s;
    m.text = std::move(text);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem submenu(std::string text, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.text = std::move(text);
    m.children = std::move(children);
    return m;
  }
};

struct Menu {
  std::vector<MenuItem> items;
};

}  // namespace quorin::shell
