// The nineteen texts of the native menus and the tray, sent by the web
// interface in its own language; English defaults until it does.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/args.h"

namespace quorin::shell {

struct Labels {
  std::string app_name = "Quorin";
  std::string about = "About Quorin";
  std::string settings = "Settings\u2026";
  std::string hide = "Hide Quorin";
  std::string quit = "Quit Quorin";
  std::string edit = "Edit";
  std::string undo = "Undo";
  std::string redo = "Redo";
  std::string cut = "Cut";
  std::string copy = "Copy";
  std::string paste = "Paste";
  std::string select_all = "Select All";
  std::string chats = "Chats";
  std::string new_chat = "New Chat";
  std::string close_window = "Close Window";
  std::string window = "Window";
  std::string minimize = "Minimize";
  std::string show = "Show Quorin";
  std::string unread = "{n} unread";

  friend bool operator==(const Labels&, const Labels&) = default;
};

// The JSON keys in their order, each with its member.
struct LabelKey {
  std::string_view key;
  std::string Labels::*member;
};
extern const std::array<LabelKey, 19> kLabelKeys;

// Reads the argument `key` as Labels: an object holding every key exactly
// once with a string (other keys ignored), or an array of exactly nineteen
// strings in key order. Anything else is the argument error.
Result<Labels, ipc::ArgError> read_labels(const ipc::Args& args, std::string_view key);

// The tray tooltip: `appName` alone for 0, else `appName` " · " `unread` with
// every "{n}" replaced by the count.
std::string tray_tooltip(const Labels& labels, uint32_t unread);

}  // namespace quorin::shell
