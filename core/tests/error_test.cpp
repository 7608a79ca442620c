/*
 * Checks the core's error codes and display texts, the validation and display forms of a device
 * reference, and the strict UTF-8 decoder's error texts. Each test runs a table of cases through
 * one loop, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include "core/device_ref.h"
#include "core/error.h"

namespace quorin::core {
namespace {

// The code is not always the constructor's name: mls errors report "protocol" and a wrong database
// key reports "database_key".
TEST(CoreError, CodesAndDisplayTexts) {
  struct Case {
    CoreError e;
    std::string code, message;
  } cases[] = {
      {CoreError::invalid_input("x"), "invalid_input", "invalid input: x"},
      {CoreError::identity_mismatch("alice/phone", "bob/desk"), "identity_mismatch",
       "the stored identity is alice/phone, not bob/desk"},
      {CoreError::wrong_database_key(), "database_key", "the database key does not open this device's database"},
      {CoreError::unknown_group(), "unknown_group", "unknown group"},
      {CoreError::mls("y"), "protocol", "mls: y"},
      {CoreError::storage("z"), "storage", "storage: z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core_error_code(c.e), c.code);
    EXPECT_EQ(core_error_message(c.e), c.message);
  }
}

TEST(DeviceRef, MakeDisplayAndJson) {
  auto d = DeviceRef::make("alice", "laptop-2");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->display(), "alice/laptop-2");
  EXPECT_EQ(d->to_json().dump(), R"({"userId":"alice","deviceId":"laptop-2"})");
  // Each pair with an empty user or device id is refused with one shared message.
  for (auto [u, dev] : {std::pair{"", "d"}, std::pair{"u", ""}, std::pair{"", ""}}) {
    auto r = DeviceRef::make(u, dev);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(core_error_message(r.error()), "invalid input: user and device ids must not be empty");
  }
}

// A sequence broken by a non-continuation byte counts the bytes read before it, while one cut off
// by the end of input is reported as incomplete from its start.
TEST(Utf8, StrictDecoderTexts) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"plain", ""},
      {"\xc3\xa9", ""},
      {"\xf0\x9f\x98\x80", ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xe2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    auto r = utf8_text(c.bytes);
    // A decoded string compares as empty text, matching the rows that expect success.
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace quorin::core
