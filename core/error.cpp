/*
 * Turns a CoreError into its stable code and its display text, and checks UTF-8 text that arrives
 * as raw bytes.
 */
#include "core/error.h"

#include <array>
#include <fmt/format.h>

namespace quorin::core {

std::string_view core_error_code(const CoreError& e) {
  static constexpr std::array<std::string_view, 6> codes = {
      "invalid_input", "identity_mismatch", "database_key", "unknown_group", "protocol", "storage"};
  // The array is indexed by the Kind value, so its order must follow the enum; Mls maps to
  // "protocol".
  return codes[static_cast<size_t>(e.kind())];
}

std::string core_error_message(const CoreError& e) {
  switch (e.kind()) {
    case CoreError::Kind::InvalidInput: return "invalid input: " + e.text();
    case CoreError::Kind::IdentityMismatch:
      return "the stored identity is " + e.text() + ", not " + e.second_text();
    case CoreError::Kind::WrongDatabaseKey:
      return "the database key does not open this device's database";
    case CoreError::Kind::UnknownGroup: return "unknown group";
    case CoreError::Kind::Mls: return "mls: " + e.text();
    case CoreError::Kind::Storage: return "storage: " + e.text();
  }
  // Only a value outside the enumerators gets here; it gives an empty text.
  return {};
}

// UTF-8 validation with the error texts of a strict decoder: the length of the
// longest valid prefix of a bad sequence is reported as "sequence of N bytes".
CoreResult<std::string> utf8_text(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) { ++i; continue; }
    size_t width = 0;
    // 0x80 to 0xC1 and 0xF5 and above cannot start a sequence, so a stray continuation byte fails
    // as "sequence of 1 bytes".
    if (c >= 0xC2 && c <= 0xDF) width = 2;
    else if (c >= 0xE0 && c <= 0xEF) width = 3;
    else if (c >= 0xF0 && c <= 0xF4) width = 4;
    else
      return Err{CoreError::invalid_input(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i))};
    // Allowed range of the second byte, narrowed for overlongs and surrogates.
    unsigned char lo = 0x80, hi = 0xBF;
    // E0 needs A0 or more to exclude overlong forms. ED stops at 9F to exclude surrogates. F0
    // needs 90 or more, and F4 stops at 8F, which keeps code points at or below U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    else if (c == 0xED) hi = 0x9F;
    else if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;
    size_t good = 1;
    for (; good < width; ++good) {
      // Input ending mid-sequence, as with E2 82 at the very end, is reported as incomplete, not
      // invalid.
      if (i + good >= n)
        return Err{CoreError::invalid_input(fmt::format("incomplete utf-8 byte sequence from index {}", i))};
      unsigned char b = s[i + good];
      // E2 82 41 fails when good is 2, giving "invalid utf-8 sequence of 2 bytes from index"
      // followed by the lead byte's index.
      bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok)
        return Err{CoreError::invalid_input(
            fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i))};
    }
    i += width;
  }
  return std::string(bytes);
}

}  // namespace quorin::core
