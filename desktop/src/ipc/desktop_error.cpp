/*
 * Turns a DesktopError into the {"code","message"} JSON the web side receives. The code comes from
 * a table indexed by Kind, and the message from a prefix for each kind plus the stored text; Core
 * errors take both from the core's own functions.
 */
#include "ipc/desktop_error.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorin::ipc {

DesktopError DesktopError::os_error(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return storage(fmt::format("{} (os error {})", text, err));
}

std::string_view desktop_error_code(const DesktopError& e) {
  // Indexed by the Kind value, so the order must follow the enum; slot 0 is never read, because
  // Core returns earlier.
  static constexpr std::array<std::string_view, 9> codes = {
      "", "invalid_input", "keychain", "link_expired", "link_rejected",
      "no_pending_update", "updater", "shell", "storage"};
  if (e.kind() == DesktopError::Kind::Core) return core::core_error_code(e.core());
  return codes[static_cast<size_t>(e.kind())];
}

std::string desktop_error_message(const DesktopError& e) {
  using K = DesktopError::Kind;
  switch (e.kind()) {
    case K::Core: return core::core_error_message(e.core());
    case K::InvalidInput: return "invalid input: " + e.text();
    case K::Keychain: return "keychain: " + e.text();
    case K::LinkExpired: return "the link expired";
    case K::LinkRejected: return "the link approval is not valid: " + e.text();
    case K::NoPendingUpdate: return "no update is waiting to be installed";
    case K::Updater:
    case K::Shell:
    case K::Storage: return e.text();
  }
  return {};
}

std::string serialize_desktop_error(const DesktopError& e) {
  nlohmann::ordered_json j;
  j["code"] = desktop_error_code(e);
  j["message"] = desktop_error_message(e);
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, so OS or store
  // text with bad bytes still serializes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorin::ipc
