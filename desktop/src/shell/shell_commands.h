// The bodies of the five shell commands and their registration. They run
// inline on the host's main thread and reach the window system only through
// the managed `Host`; a null host (or null shell state) is answered with a
// `shell` error rather than a crash. shell_notify answers once the
// notification service has, later on the main loop, so that the loop never
// waits for the service.
#pragma once

#include <memory>
#include <string>

#include "ipc/invoke.h"

namespace quorin::shell {

class Updater;

struct AppInfo {
  std::string version;
  bool updates = false;
};

// Registers shell_app_info, shell_set_labels, shell_set_unread, shell_notify
// and shell_install_update. `updater` is null when updates are off.
void register_shell_commands(ipc::CommandTable& table, AppInfo info,
                             std::shared_ptr<Updater> updater);

// The operating system this build runs on, as `shell_app_info` reports it.
std::string_view host_os();

}  // namespace quorin::shell
