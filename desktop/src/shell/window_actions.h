// The window behaviours several parts of the program share: bringing the
// main window forward, and hiding it instead of closing it.
#pragma once

#include <string_view>

#include "shell/host.h"

namespace quorin::shell {

inline constexpr std::string_view kMainWindow = "main";

// Unminimises, shows and focuses window "main"; each step is tried even when
// an earlier one failed, and every failure is dropped. Nothing happens when
// there is no such window. Main thread.
void focus_main_window(Host& host);

// A close request of a window: returns true when the host must refuse it
// (window "main" is hidden instead, so the program keeps running in the tray).
bool handle_close_request(Host& host, std::string_view label);

// The running application was activated again (a second launch, here).
void handle_reopen(Host& host);

}  // namespace quorin::shell
