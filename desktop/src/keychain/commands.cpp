/*
 * Implements the web interface's keychain commands and registers them under their names. Each
 * command takes the shared store from the invocation state, reads its "key" argument and passes it
 * through the key check. Only an admitted key yields a KeychainEntry under the application
 * identifier, which then reads, writes or removes. Store failures become DesktopError through
 * keychain_error. Get and delete answer a missing item with null instead of an error.
 * quoted_literal only formats a refused key for the error text.
 */
#include "keychain/commands.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "lib/app_id.h"

namespace quorin::keychain {

namespace {

constexpr std::string_view kPrefix = "zorv.";

bool admitted_key(std::string_view key) {
  // The prefix is 5 bytes, so the minimum of 6 requires at least one character after it: "zorv."
  // alone is refused, while "zorv.a" is admitted.
  if (key.size() < 6 || key.size() > 64 || !key.starts_with(kPrefix)) return false;
  // Only the part after the prefix is checked, and any byte outside the ASCII letters, digits, '.'
  // and '_' refuses the whole key.
  for (char c : key.substr(kPrefix.size())) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The store of the managed state; it is put under management at start-up.
Result<std::shared_ptr<KeychainStore>, ipc::DesktopError> store_of(ipc::Invocation& inv) {
  // A null store pointer is answered as a Keychain error rather than being passed on to an entry.
  if (!inv.state.keychain) return Err{ipc::DesktopError::keychain("the keychain store is not set up")};
  return inv.state.keychain;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast to unsigned makes bytes above 0x7F compare as 0x80 to 0xFF rather than as negative
    // values.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // All remaining bytes, including other multi-byte UTF-8 sequences, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

ipc::DesktopError keychain_error(const KeychainError& e) { return ipc::DesktopError::keychain(e.text); }

Result<KeychainEntry, ipc::DesktopError> app_keychain_entry(std::shared_ptr<KeychainStore> store,
                                                            std::string account) {
  if (!store) return Err{ipc::DesktopError::keychain("the keychain store is not set up")};
  return KeychainEntry(std::move(store), std::string(kAppIdentifier), std::move(account));
}

Result<KeychainEntry, ipc::DesktopError> check_keychain_key(std::shared_ptr<KeychainStore> store,
                                                            std::string_view key) {
  if (!admitted_key(key))
    return Err{ipc::DesktopError::invalid_input(
        fmt::format("the keychain only holds the app's own keys, not {}", quoted_literal(key)))};
  return app_keychain_entry(std::move(store), std::string(key));
}

ipc::Outcome keychain_get(ipc::Invocation& inv) {
  auto store = QTRY(store_of(inv));
  auto key = QTRY(inv.args.text("key"));
  auto entry = QTRY(check_keychain_key(store, key));
  // Fails with Other when the stored bytes are not valid UTF-8.
  auto text = entry.get_text();
  if (text.ok()) return ipc::to_json_text(*text);
  if (text.error().missing()) return ipc::null_answer();
  return Err{keychain_error(text.error())};
}

ipc::Outcome keychain_set(ipc::Invocation& inv) {
  auto store = QTRY(store_of(inv));
  auto key = QTRY(inv.args.text("key"));
  auto value = QTRY(inv.args.text("value"));
  auto entry = QTRY(check_keychain_key(store, key));
  auto written = entry.set_text(value);
  // Wipes the argument's buffer after the write, whether or not the write succeeded, and before
  // any error is returned.
  OPENSSL_cleanse(value.data(), value.size());
  if (!written.ok()) return Err{keychain_error(written.error())};
  return ipc::null_answer();
}

ipc::Outcome keychain_delete(ipc::Invocation& inv) {
  auto store = QTRY(store_of(inv));
  auto key = QTRY(inv.args.text("key"));
  auto entry = QTRY(check_keychain_key(store, key));
  auto removed = entry.remove();
  // Deleting a key that has no item also answers null, so a repeated delete succeeds.
  if (!removed.ok() && !removed.error().missing()) return Err{keychain_error(removed.error())};
  return ipc::null_answer();
}

void register_keychain_commands(ipc::CommandTable& table) {
  table.add("keychain_get", keychain_get);
  table.add("keychain_set", keychain_set);
  table.add("keychain_delete", keychain_delete);
}

}  // namespace quorin::keychain
