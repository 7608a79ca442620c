// Base64url (RFC 4648 section 5) as every byte string crosses the bridge:
// written without padding, read strictly (padding and non-zero trailing bits
// refused).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mls/bytes.h"

namespace quorin::ipc {

std::string b64url_encode(mls::ByteView bytes);

// Fails with one of: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid padding", "Invalid last symbol {}, offset {}.".
Result<mls::Bytes, std::string> b64url_decode(std::string_view text);

}  // namespace quorin::ipc
