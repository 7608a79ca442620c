/*
 * Acts on the host's window "main": focusing it, hiding it when asked to close, and focusing it
 * again on reopen.
 */
#include "shell/window_actions.h"

namespace quorin::shell {

void focus_main_window(Host& host) {
  if (!host.has_window(kMainWindow)) return;
  (void)host.unminimize_window(kMainWindow);
  (void)host.show_window(kMainWindow);
  (void)host.focus_window(kMainWindow);
}

bool handle_close_request(Host& host, std::string_view label) {
  // Other windows close normally.
  if (label != kMainWindow) return false;
  (void)host.hide_window(label);
  return true;
}

void handle_reopen(Host& host) { focus_main_window(host); }

}  // namespace quorin::shell
