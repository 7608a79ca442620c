// Every wire structure of the published message vectors decodes and encodes
// back to the same bytes. Entries 100 to 299 were made with other cipher
// suites; the codec does not look at the suite, so they must pass too.
#include <gtest/gtest.h>

#include <functional>

#include "mls/mls_message.h"
#include "mls/tests/vectors.h"
#include "mls/tree_node.h"

namespace mls {
namespace {

using Check = std::function<std::string(const Bytes&)>;

// Builds a check for type T that returns an empty string on success or the first failing stage:
// decode, size, encode, byte comparison. One instance per field keeps the table below uniform
// across types.
template <typename T>
Check round_trip() {
  return [](const Bytes& in) -> std::string {
    auto decoded = decode<T>(in);
    if (!decoded) return "decode: " + decoded.error().text();
    // encoded_size must agree with the real input length before encode runs, so a size computation
    // that disagrees with encode is caught on its own.
    if (encoded_size(*decoded) != in.size()) return "encoded_size differs";
    auto encoded = encode(*decoded);
    if (!encoded) return "encode: " + encoded.error().text();
    // Comparing against the whole input also fails if decode left trailing bytes unread.
    if (*encoded != in) return "re-encoding differs";
    return {};
  };
}

TEST(MessageVectors, EveryStructureRoundTrips) {
  const std::vector<std::pair<const char*, Check>> fields = {
      {"mls_welcome", round_trip<MLSMessage>()},
      {"mls_group_info", round_trip<MLSMessage>()},
      {"mls_key_package", round_trip<MLSMessage>()},
      {"ratchet_tree", round_trip<RatchetTreeNodes>()},
      {"group_secrets", round_trip<GroupSecrets>()},
      {"add_proposal", round_trip<Add>()},
      {"update_proposal", round_trip<Update>()},
      {"remove_proposal", round_trip<Remove>()},
      {"pre_shared_key_proposal", round_trip<PreSharedKey>()},
      {"re_init_proposal", round_trip<ReInit>()},
      {"external_init_proposal", round_trip<ExternalInit>()},
      {"group_context_extensions_proposal", round_trip<GroupContextExtensions>()},
      {"commit", round_trip<Commit>()},
      {"public_message_application", round_trip<MLSMessage>()},
      {"public_message_proposal", round_trip<MLSMessage>()},
      {"public_message_commit", round_trip<MLSMessage>()},
      {"private_message", round_trip<MLSMessage>()},
  };
  const auto vectors = test::load_vectors("mls/messages.json");
  // The count is pinned so a truncated or swapped vector file fails here instead of passing with
  // fewer entries.
  ASSERT_EQ(vectors.size(), 300u);
  for (size_t i = 0; i < vectors.size(); ++i) {
    for (const auto& [field, check] : fields) {
      // A missing field or malformed hex throws from test::hex and ends the test, rather than
      // failing one field.
      std::string failure = check(test::hex(vectors[i], field));
      // An empty string passes; otherwise the stage text is shown with the entry and field.
      EXPECT_EQ(failure, "") << "entry " << i << ", " << field;
    }
  }
}

// The wire format of each MLSMessage field is the one its name says.
TEST(MessageVectors, MessageKindsAsNamed) {
  const std::vector<std::pair<const char*, WireFormat>> kinds = {
      {"mls_welcome", WireFormat::mls_welcome},
      {"mls_group_info", WireFormat::mls_group_info},
      {"mls_key_package", WireFormat::mls_key_package},
      {"public_message_application", WireFormat::mls_public_message},
      {"public_message_commit", WireFormat::mls_public_message},
      {"private_message", WireFormat::mls_private_message},
  };
  const auto vectors = test::load_vectors("mls/messages.json");
  for (const auto& [field, format] : kinds) {
    // Only entry 0 is checked for each kind.
    auto m = decode<MLSMessage>(test::hex(vectors[0], field));
    ASSERT_TRUE(m.ok()) << field;
    EXPECT_EQ(m->wire_format(), format) << field;
  }
}

}  // namespace
}  // namespace mls
