// The application identifier: a reverse-domain name fixed for the life of the
// product. It names the single-instance bus name, the data folders and the
// keychain service, so changing it would orphan every stored keychain item.
// Free of GUI dependencies so that the bridge can include it.
#pragma once

#include <string_view>

namespace quorin {

inline constexpr std::string_view kAppIdentifier = "app.quorin.desktop";

}  // namespace quorin
