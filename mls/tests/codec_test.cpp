// The presentation-language rules that every structure relies on: length
// prefixes (published vectors and the strictness rules), optional presence,
// closed enumerations, unknown types carried through, and the error texts.
#include <gtest/gtest.h>

#include "mls/codec.h"
#include "mls/framing.h"
#include "mls/mls_message.h"
#include "mls/tests/vectors.h"
#include "mls/tree_node.h"

namespace mls {
namespace {

using test::from_hex;

// Each case returns the error or nullopt, so cases with different result types fit one table of
// std::function.
template <typename T>
std::optional<CodecError> error_of(const CodecResult<T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error();
}

// Each published entry is checked both ways. The header must decode to its length, and the length
// must encode back to that header with a matching predicted size.
TEST(Varint, PublishedHeaders) {
  const auto vectors = test::load_vectors("mls/deserialization.json");
  ASSERT_FALSE(vectors.empty());
  for (size_t i = 0; i < vectors.size(); ++i) {
    const Bytes header = test::hex(vectors[i], "vlbytes_header");
    const size_t length = vectors[i].at("length").get<size_t>();
    Reader r(header);
    EXPECT_EQ(r.read_varint(), length) << "entry " << i;
    // at_end confirms that the header was consumed completely, with no bytes left over.
    EXPECT_TRUE(r.ok() && r.at_end()) << "entry " << i;
    Bytes written;
    Writer w(written);
    w.write_varint(length);
    EXPECT_EQ(written, header) << "entry " << i;
    EXPECT_EQ(varint_size(length), header.size()) << "entry " << i;
  }
}

// Each case: hex input decoded as one opaque<V>, and the error expected.
TEST(Varint, MalformedPrefixes) {
  const struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "EndOfStream"},
      {"40", "EndOfStream"},                  // two-byte prefix cut short
      {"800000", "EndOfStream"},              // four-byte prefix cut short
      {"4005", "InvalidVectorLength"},        // 5 in two bytes
      {"80000005", "InvalidVectorLength"},    // 5 in four bytes
      {"80003fff", "InvalidVectorLength"},    // 16383 fits two bytes
      {"c0", "InvalidVectorLength"},          // top bits 11
      {"ffffffffffffffff", "InvalidVectorLength"},
      {"0561", "EndOfStream"},                // five bytes announced, one present
      {"bfffffff00", "EndOfStream"},          // 2^30 - 1 announced, nothing allocated
      {"0161ff", "TrailingData"},
  };
  // The prefix width comes from the top two bits of the first byte: 00 means one byte, 01 two, 10
  // four. For "bfffffff00", 0xbf gives four bytes worth 0x3fffffff, but only one byte follows, so
  // the read stops at EndOfStream. decode also demands that all input is consumed, which is why
  // "0161ff" gives TrailingData.
  for (const auto& c : cases) {
    auto r = decode<Bytes>(from_hex(c.hex));
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error().text(), c.error) << c.hex;
  }
}

TEST(Varint, WritingTooLongFails) {
  Bytes out;
  Writer w(out);
  // kMaxVarint itself must still encode. One more must fail and leave the writer in its failed
  // state with the error recorded.
  w.write_varint(kMaxVarint);
  EXPECT_TRUE(w.ok());
  w.write_varint(kMaxVarint + 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error()->text(), "InvalidVectorLength");
}

// Each lambda decodes one malformed input. In the uint32 case, the prefix announces 3 bytes, and
// the first element needs 4 of them, so the read runs out.
TEST(Codec, StructuralErrors) {
  const struct {
    const char* what;
    std::function<std::optional<CodecError>()> run;
    const char* error;
  } cases[] = {
      {"optional presence byte 2",
       [] { return error_of(decode<std::optional<uint8_t>>(from_hex("0207"))); },
       "DecodingError(\"optional presence byte is 2, not 0 or 1\")"},
      {"uint32 vector whose length is not a multiple of 4",
       [] { return error_of(decode<std::vector<uint32_t>>(from_hex("03000000"))); },
       "EndOfStream"},
      {"content type 0 in a PrivateMessage",
       [] { return error_of(decode<PrivateMessage>(from_hex("0100" "0000000000000000" "00" "00" "00" "00"))); },
       "UnknownValue(0)"},
      {"sender type 5",
       [] { return error_of(decode<Sender>(from_hex("05"))); },
       "UnknownValue(5)"},
      {"node type 3",
       [] { return error_of(decode<std::optional<Node>>(from_hex("0103"))); },
       "UnknownValue(3)"},
      {"resumption usage 4",
       [] { return error_of(decode<PreSharedKeyID>(from_hex("02" "04" "00" "0000000000000000" "00"))); },
       "UnknownValue(4)"},
      {"padding that is not zero",
       [] { return error_of(decode_private_message_content(from_hex("0161" "00" "0000" "01"), ContentType::application)); },
       "DecodingError(\"padding is not all zero\")"},
  };
  for (const auto& c : cases) {
    // has_value is asserted first, so a case that unexpectedly decodes fails before e is
    // dereferenced.
    auto e = c.run();
    ASSERT_TRUE(e.has_value()) << c.what;
    EXPECT_EQ(e->text(), c.error) << c.what;
  }
}

// Types from registries that grow (GREASE values included) are carried as
// they came and re-encode to the same bytes.
TEST(Codec, UnknownTypesTravelUnchanged) {
  const struct {
    const char* what;
    std::function<std::string()> run;
  } cases[] = {
      {"proposal type 0x0a0a",
       [] {
         // The body is a 3-byte opaque. It must come back as the UnknownProposal data and
         // re-encode to the input.
         Bytes in = from_hex("0a0a" "03616263");
         auto p = decode<Proposal>(in);
         if (!p) return p.error().text();
         if (p->proposal_type() != 0x0a0a) return std::string("type lost");
         if (std::get<UnknownProposal>(p->content).data != from_hex("616263")) return std::string("body lost");
         return *encode(*p) == in ? std::string() : std::string("re-encoding differs");
       }},
      {"credential type 0xfafa",
       [] {
         Bytes in = from_hex("fafa" "0100");
         auto c = decode<Credential>(in);
         if (!c) return c.error().text();
         if (c->credential_type() != 0xfafa) return std::string("type lost");
         return *encode(*c) == in ? std::string() : std::string("re-encoding differs");
       }},
      {"extension type 0x1a1a",
       [] {
         // The list prefix of 5 covers the 2-byte type 1a1a plus the 3-byte opaque 0201ff.
         Bytes in = from_hex("05" "1a1a" "0201ff");
         auto e = decode<ExtensionList>(in);
         if (!e) return e.error().text();
         return *encode(*e) == in ? std::string() : std::string("re-encoding differs");
       }},
  };
  // An empty string means the case passed. Any other text names what was lost.
  for (const auto& c : cases) EXPECT_EQ(c.run(), "") << c.what;
}

// A tag that belongs to the content type or the sender type must be present
// exactly when the type calls for it; encoding refuses anything else rather
// than write bytes that would decode as another message.
TEST(Codec, AuthTagsMustMatchTheContent) {
  PublicMessage m;
  m.content.group_id = from_hex("01");
  m.content.sender = Sender::member(0);
  m.content.content = ApplicationData{from_hex("aa")};
  m.auth.signature = from_hex("00");
  // A member sender requires a membership tag, so encoding fails before the missing tag can be
  // checked for anything else.
  EXPECT_EQ(encode(m).error().text(), "EncodingError(\"a member's message needs a membership tag\")");
  m.membership_tag = from_hex("11");
  m.auth.confirmation_tag = from_hex("22");
  // With the membership tag set, the next refusal is a confirmation tag on application data.
  EXPECT_EQ(encode(m).error().text(), "EncodingError(\"only a commit carries a confirmation tag\")");
  m.auth.confirmation_tag.reset();
  // Once both tags match the content, encoding succeeds. The predicted size must equal the bytes
  // written, and decoding must give back the same message.
  auto bytes = encode(m);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), encoded_size(m));
  EXPECT_EQ(*decode<PublicMessage>(*bytes), m);
}

// Quotes, backslashes and newlines in a message are escaped inside the quoted text, so each text
// form stays on one line and reads unambiguously.
TEST(CodecError, TextForms) {
  const struct {
    CodecError error;
    const char* text;
  } cases[] = {
      {CodecError::unknown_value(6), "UnknownValue(6)"},
      {CodecError::decoding_error("MlsMessage protocol version is not 1.0"),
       "DecodingError(\"MlsMessage protocol version is not 1.0\")"},
      {CodecError::encoding_error("say \"hi\" \\ bye"), "EncodingError(\"say \\\"hi\\\" \\\\ bye\")"},
      {CodecError::invalid_write_length("x\ny"), "InvalidWriteLength(\"x\\ny\")"},
      {CodecError::end_of_stream(), "EndOfStream"},
      {CodecError::trailing_data(), "TrailingData"},
      {CodecError::invalid_vector_length(), "InvalidVectorLength"},
      {CodecError::invalid_input(), "InvalidInput"},
      {CodecError::library_error(), "LibraryError"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace mls
