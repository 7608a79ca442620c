#pragma once
#include <string_view>
// The application identifier: fixed for ever, since keychain items and data
// folders are found by it.
namespace quorin::app { inline constexpr std::string_view kAppIdentifier = "app.quorin.desktop"; }
