// DesktopError: the error every command body returns, sent to the web side as
// {"code", "message"}. A CoreError inside keeps its own code, so the web side
// sees the same code whether a failure arose in the core or in the bridge.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace quorin::ipc {

class DesktopError {
 public:
  enum class Kind {
    Core = 0,             // a CoreError
    InvalidInput = 1,     // a text
    Keychain = 2,         // the keychain store's failure text
    LinkExpired = 3,      // nothing
    LinkRejected = 4,     // a reason text
    NoPendingUpdate = 5,  // nothing
    Updater = 6,          // the updater's failure text
    Shell = 7,            // the host's failure text
    Storage = 8,          // the file system's failure text
  };

  DesktopError(core::CoreError e) : kind_(Kind::Core), core_(std::move(e)) {}
  static DesktopError invalid_input(std::string t) { return {Kind::InvalidInput, std::move(t)}; }
  static DesktopError keychain(std::string t) { return {Kind::Keychain, std::move(t)}; }
  static DesktopError link_expired() { return {Kind::LinkExpired, {}}; }
  static DesktopError link_rejected(std::string reason) { return {Kind::LinkRejected, std::move(reason)}; }
  static DesktopError no_pending_update() { return {Kind::NoPendingUpdate, {}}; }
  static DesktopError updater(std::string t) { return {Kind::Updater, std::move(t)}; }
  static DesktopError shell(std::string t) { return {Kind::Shell, std::move(t)}; }
  static DesktopError storage(std::string t) { return {Kind::Storage, std::move(t)}; }
  // A failed system call: "{description} (os error {errno})".
  static DesktopError os_error(int err);

  Kind kind() const { return kind_; }
  const core::CoreError& core() const { return core_; }
  const std::string& text() const { return text_; }

 private:
  DesktopError(Kind k, std::string t)
      : kind_(k), core_(core::CoreError::unknown_group()), text_(std::move(t)) {}
  Kind kind_;
  core::CoreError core_;  // meaningful for Kind::Core only
  std::string text_;
};

std::string_view desktop_error_code(const DesktopError& e);
std::string desktop_error_message(const DesktopError& e);
// {"code":...,"message":...} as compact JSON text.
std::string serialize_desktop_error(const DesktopError& e);

}  // namespace quorin::ipc
