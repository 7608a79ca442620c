/*
 * Checks that b64url_decode accepts only unpadded base64url with zero trailing bits, and reports
 * the exact error text and offset for each fault. A second test round-trips every length from 0 to
 * 39 through b64url_encode.
 */
#include <gtest/gtest.h>

#include "ipc/base64url.h"

namespace quorin::ipc {
namespace {

struct DecodeCase {
  std::string text;
  std::string bytes_hex;  // expected bytes when `error` is empty
  std::string error;
};

// Lowercase hex, high nibble first: byte 0x41 gives "41".
std::string hex(const mls::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) { s.push_back(d[c >> 4]); s.push_back(d[c & 15]); }
  return s;
}

// Padding is refused, as are a last symbol whose unused bits are not zero ("QR"), lengths of 1 mod
// 4, and the standard alphabet's symbols, white space and a newline, each reported at its offset.
TEST(Base64url, DecodesStrictly) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"QQ", "41", ""},
      {"QUI", "4142", ""},
      {"QUJD", "414243", ""},
      {"-_-_", "fbffbf", ""},
      {"QQ==", "", "Invalid padding"},
      {"QUI=", "", "Invalid padding"},
      {"QR", "", "Invalid last symbol 82, offset 1."},
      {"QUJ", "", "Invalid last symbol 74, offset 2."},
      {"Q", "", "Invalid input length: 1"},
      {"QUJDR", "", "Invalid input length: 5"},
      {"QUJD+", "", "Invalid symbol 43, offset 4."},  // a bad last byte wins over the length
      {"QUJD=", "", "Invalid input length: 5"},
      {"QQ+/", "", "Invalid symbol 43, offset 2."},
      {"Q/QQ", "", "Invalid symbol 47, offset 1."},
      {"QQ Q", "", "Invalid symbol 32, offset 2."},
      {"=QQQ", "", "Invalid symbol 61, offset 0."},
      {"Q=QQ", "", "Invalid symbol 61, offset 1."},
      {"QQ=Q", "", "Invalid symbol 61, offset 2."},
      {"QQ==QUJD", "", "Invalid symbol 61, offset 2."},
      {"QUJD\n", "", "Invalid symbol 10, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = b64url_decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(hex(*r), c.bytes_hex) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// The encoded length is (4n + 2) / 3, so 1, 2 and 3 bytes give 2, 3 and 4 characters, never with
// '='.
TEST(Base64url, RoundTripsEveryLengthWithoutPadding) {
  mls::Bytes b;
  for (int n = 0; n < 40; ++n) {
    std::string t = b64url_encode(b);
    EXPECT_EQ(t.find('='), std::string::npos);
    EXPECT_EQ(t.size(), (n * 4 + 2) / 3);
    auto back = b64url_decode(t);
    ASSERT_TRUE(back.ok()) << t;
    EXPECT_EQ(*back, b);
    // Appended after the checks, so pass n tests n bytes; n * 37 + 250 wraps in uint8_t, which
    // varies the byte values.
    b.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
}

}  // namespace
}  // namespace quorin::ipc
