/*
 * Implements the shell commands the page calls (app info, labels, unread count, notifications and
 * installing a downloaded update) and registers them in the command table. Each body finds the
 * host and the shell state in the invocation's state. When either is absent, it fails with a shell
 * error instead of using a null pointer. `shell_notify` answers later through the host's callback.
 * `shell_install_update` takes the package the update task stored in `PendingUpdate`.
 */
#include "shell/shell_commands.h"

#include <limits>

#include "shell/host.h"
#include "shell/labels.h"
#include "shell/menus.h"
#include "shell/pending_update.h"
#include "shell/shell_state.h"
#include "shell/updater.h"
#include "shell/window_actions.h"

namespace quorin::shell {
namespace {

using ipc::DesktopError;
using ipc::Invocation;
using ipc::Outcome;

constexpr std::string_view kCiphersuite = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";

DesktopError shell_error(const HostError& e) { return DesktopError::shell(e.text); }

Result<Host*, DesktopError> host_of(Invocation& inv) {
  if (!inv.state.host) return Err{DesktopError::shell("no window system host")};
  return inv.state.host.get();
}
Result<ShellState*, DesktopError> shell_state_of(Invocation& inv) {
  if (!inv.state.shell) return Err{DesktopError::shell("the shell state is not set up")};
  return inv.state.shell.get();
}

Outcome app_info(Invocation&, const AppInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["ciphersuite"] = kCiphersuite;
  j["os"] = host_os();
  j["updates"] = info.updates;
  // ordered_json keeps insertion order, so the answer lists version, ciphersuite, os and updates
  // in that order.
  return ipc::to_json_text(j);
}

Outcome set_labels(Invocation& inv) {
  // Arguments are read first, so a malformed argument changes nothing. The labels are stored only
  // after every host step has succeeded, but host steps done before a failing one stay applied.
  Labels labels = QTRY(read_labels(inv.args, "labels"));
  Host* host = QTRY(host_of(inv));
  ShellState* state = QTRY(shell_state_of(inv));
  QTRY_MAP(host->set_app_menu(build_app_menu(labels)), shell_error);
  if (host->has_tray(kTrayId)) {
    QTRY_MAP(host->set_tray_menu(kTrayId, build_tray_menu(labels)), shell_error);
  }
  if (host->has_window(kMainWindow)) {
    QTRY_MAP(host->set_window_title(kMainWindow, labels.app_name), shell_error);
  }
  const uint32_t unread = state->unread();
  QTRY_MAP(update_tray_tooltip(*host, labels, unread), shell_error);
  state->set_labels(std::move(labels));
  return ipc::null_answer();
}

Outcome set_unread(Invocation& inv) {
  const uint32_t count = QTRY(inv.args.u32("count"));
  Host* host = QTRY(host_of(inv));
  ShellState* state = QTRY(shell_state_of(inv));
  // The count is stored before the host steps, so it is kept even when one of those steps fails.
  state->set_unread(count);
  if (host->has_window(kMainWindow)) {
    // The badge is changed only while the main window exists, and a count of 0 removes it instead
    // of showing zero.
    QTRY_MAP(host->set_badge(count == 0 ? std::nullopt : std::optional<uint32_t>(count)),
             shell_error);
  }
  const Labels labels = state->labels();
  QTRY_MAP(update_tray_tooltip(*host, labels, count), shell_error);
  return ipc::null_answer();
}

// Reads the arguments and hands the notification to the host, which answers
// `later` once the notification service has.
Result<Unit, ipc::Rejection> hand_notification(Invocation& inv, const ipc::Later& later) {
  const std::string title = QTRY(inv.args.text("title"));
  const std::string body = QTRY(inv.args.text("body"));
  Host* host = QTRY(host_of(inv));
  host->notify(title, body, [later](HostResult shown) {
    // A service failure reaches the page as invalid input, with "notification: " before the
    // service's text.
    if (!shown) return later(Err{DesktopError::invalid_input("notification: " + shown.error().text)});
    later(ipc::null_answer());
  });
  return Unit{};
}

void notify(Invocation& inv, ipc::Later later) {
  // hand_notification calls `host->notify` only as its last step. So an error here means `later`
  // has not been called yet, and it is answered exactly once.
  auto handed = hand_notification(inv, later);
  if (!handed) later(Err{std::move(handed).error()});
}

Outcome install_update(Invocation& inv, Updater* updater) {
  std::optional<DownloadedUpdate> update;
  // The slot is emptied before the updater and host checks, so a call that fails on either of them
  // still drops the stored package.
  if (inv.state.pending_update) update = inv.state.pending_update->take();
  if (!update) return Err{DesktopError::no_pending_update()};
  if (!updater) return Err{DesktopError::updater("the updater is not configured")};
  Host* host = QTRY(host_of(inv));
  auto installed = updater->install(*update);
  update.reset();  // the package is released before the restart or the answer
  if (!installed) return Err{DesktopError::updater(installed.error())};
  // restart does not return, so no answer is sent on success.
  host->restart();
}

}  // namespace

std::string_view host_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

void register_shell_commands(ipc::CommandTable& table, AppInfo info,
                             std::shared_ptr<Updater> updater) {
  table.add("shell_app_info", [info](Invocation& inv) { return app_info(inv, info); });
  table.add("shell_set_labels", set_labels);
  table.add("shell_set_unread", set_unread);
  table.add_later("shell_notify", notify);
  // The lambda holds a share of the updater, which keeps it alive as long as the table entry. A
  // null updater makes the command fail as not configured.
  table.add("shell_install_update",
            [updater](Invocation& inv) { return install_update(inv, updater.get()); });
}

}  // namespace quorin::shell
