// The keychain commands of the web interface, and the application keychain
// entry that the device registry shares. The commands reach only the web
// interface's own keys ("zorv." and then letters, digits, '.' or '_'), so the
// device database keys, kept under "device-database." accounts, are out of
// their reach. They take no lock of the application.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/desktop_error.h"
#include "ipc/invoke.h"
#include "keychain/keychain_store.h"

namespace quorin::keychain {

// The entry for (application identifier, account). A store failure while
// building it is DesktopError::Keychain.
Result<KeychainEntry, ipc::DesktopError> app_keychain_entry(std::shared_ptr<KeychainStore> store,
                                                            std::string account);

// The key rule: 6 to 64 bytes, "zorv." first, then only ASCII letters, digits,
// '.' and '_'. An admitted key gives its entry; any other is refused with
// InvalidInput "the keychain only holds the app's own keys, not \"...\"".
Result<KeychainEntry, ipc::DesktopError> check_keychain_key(std::shared_ptr<KeychainStore> store,
                                                            std::string_view key);

// The text as a double-quoted literal with backslash escapes, as it appears
// in the refusal.
std::string quoted_literal(std::string_view text);

// A store failure as the commands answer it.
ipc::DesktopError keychain_error(const KeychainError& e);

ipc::Outcome keychain_get(ipc::Invocation& inv);
ipc::Outcome keychain_set(ipc::Invocation& inv);
ipc::Outcome keychain_delete(ipc::Invocation& inv);

void register_keychain_commands(ipc::CommandTable& table);

}  // namespace quorin::keychain
