// Decoding and encoding of whole MLS messages as the device core does it:
// round trips of every message kind from the published vectors, the order of
// the decoding checks, the wire-format step, and encoding failures.
#include <gtest/gtest.h>

#include "core/mls_message.h"
#include "mls/tests/vectors.h"

namespace quorin::core {
namespace {

using mls::Bytes;
using mls::test::from_hex;

// Loads the published vectors once, into a function-local static, and every test here reads only
// their first entry.
const nlohmann::json& first_entry() {
  static const nlohmann::json vectors = mls::test::load_vectors("mls/messages.json");
  return vectors.at(0);
}

// One field per message kind in a vector entry, each holding the hex of one whole message.
constexpr const char* kMessageFields[] = {"mls_welcome",
                                          "mls_group_info",
                                          "mls_key_package",
                                          "public_message_application",
                                          "public_message_proposal",
                                          "public_message_commit",
                                          "private_message"};

TEST(MlsMessageBytes, EveryKindRoundTrips) {
  for (const char* field : kMessageFields) {
    const Bytes in = mls::test::hex(first_entry(), field);
    auto parsed = parse_mls_message(in);
    ASSERT_TRUE(parsed.ok()) << field << ": " << parsed.error().text();
    // Taken while the message is still whole, because the next steps move it into the encoder; a
    // copy is kept for comparing the re-parsed output.
    const size_t computed = mls::encoded_size(*parsed);
    const mls::MLSMessage copy = *parsed;
    auto out = mls_message_bytes(std::move(parsed).value());
    ASSERT_TRUE(out.ok()) << field;
    EXPECT_EQ(out->size(), computed) << field;
    // The encoder must size its buffer from encoded_size up front, so the capacity equals the
    // computed size rather than a grown one.
    EXPECT_EQ(out->capacity(), computed) << field << ": one reservation at the exact size";
    EXPECT_EQ(*out, in) << field;
    EXPECT_EQ(*parse_mls_message(*out), copy) << field;
  }
}

// Overwrites bytes in place, so the length stays the same. For example, with(commit, 0, {0x00,
// 0x02}) turns the leading protocol version into 2.
Bytes with(Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), b.begin() + at);
  return b;
}
Bytes plus(Bytes b, uint8_t extra) {
  b.push_back(extra);
  return b;
}

// The cases pin down the order of the checks: version and wire format first, then the body, then
// left-over bytes.
TEST(ParseMlsMessage, Failures) {
  const Bytes commit = mls::test::hex(first_entry(), "public_message_commit");
  const Bytes key_package = mls::test::hex(first_entry(), "mls_key_package");
  const struct {
    const char* what;
    Bytes input;
    const char* text;
  } cases[] = {
      {"empty input", {}, "EndOfStream"},
      {"one byte more", plus(commit, 0), "TrailingData"},
      {"cut short", Bytes(commit.begin(), commit.end() - 1), "EndOfStream"},
      {"wire format 6", from_hex("00010006"), "UnknownValue(6)"},
      {"wire format 0", from_hex("00010000"), "UnknownValue(0)"},
      {"version 2", with(commit, 0, {0x00, 0x02}), "DecodingError(\"MlsMessage protocol version is not 1.0\")"},
      // The version is looked at after the body, before left-over bytes.
      {"version 2 and one byte more", plus(with(commit, 0, {0x00, 0x02}), 0),
       "DecodingError(\"MlsMessage protocol version is not 1.0\")"},
      {"key package of version 2", with(key_package, 4, {0x00, 0x02}),
       "DecodingError(\"KeyPackage protocol version does not match MlsMessage version.\")"},
  };
  for (const auto& c : cases) {
    auto r = parse_mls_message(c.input);
    ASSERT_FALSE(r.ok()) << c.what;
    // Every decoding failure becomes invalid_input carrying the codec's error text.
    EXPECT_EQ(r.error(), CoreError::invalid_input(c.text)) << c.what;
  }
}

TEST(WireFormatStep, OnlyGroupMessagesPass) {
  const struct {
    const char* field;
    bool passes;
  } cases[] = {
      {"mls_welcome", false},
      {"mls_group_info", false},
      {"mls_key_package", false},
      {"public_message_application", true},
      {"public_message_commit", true},
      {"private_message", true},
  };
  for (const auto& c : cases) {
    auto parsed = parse_mls_message(mls::test::hex(first_entry(), c.field));
    ASSERT_TRUE(parsed.ok()) << c.field;
    Bytes expected_group;
    // The group id is read before the message is moved. Public messages keep it inside their
    // content, private messages at the top level.
    if (auto* p = std::get_if<mls::PublicMessage>(&parsed->body)) expected_group = p->content.group_id;
    if (auto* p = std::get_if<mls::PrivateMessage>(&parsed->body)) expected_group = p->group_id;
    auto step = protocol_message(std::move(parsed).value());
    EXPECT_EQ(step.ok(), c.passes) << c.field;
    if (step.ok()) {
      // Checked first so that two empty ids cannot compare equal and pass.
      EXPECT_FALSE(step->group_id().empty()) << c.field;
      EXPECT_EQ(step->group_id(), expected_group) << c.field;
    } else {
      EXPECT_EQ(step.error(), wrong_wire_format_error()) << c.field;
      // The shown text is the invalid-input prefix followed by the step's own wording.
      EXPECT_EQ(core_error_message(step.error()), "invalid input: Wrong wire format");
    }
  }
}

// A message that cannot be written (a member's message without its
// membership tag) is this side's fault: CoreError::Mls with the codec text.
TEST(MlsMessageBytes, EncodingFailureIsAnMlsError) {
  // Sent by member 0 with no membership tag set, which the encoder refuses.
  mls::PublicMessage m;
  m.content.group_id = from_hex("01");
  m.content.sender = mls::Sender::member(0);
  m.content.content = mls::ApplicationData{from_hex("aa")};
  auto r = mls_message_bytes(mls::MLSMessage{mls::kMls10, std::move(m)});
  ASSERT_FALSE(r.ok());
  // Unlike decoding failures, an encoding failure is of kind Mls: the text gets the "mls: " prefix
  // and the code is "protocol".
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Mls);
  EXPECT_EQ(core_error_message(r.error()), "mls: EncodingError(\"a member's message needs a membership tag\")");
  EXPECT_EQ(core_error_code(r.error()), "protocol");
}

}  // namespace
}  // namespace quorin::core
