/*
 * Checks read_sealed_approval, which reads exactly two length-prefixed byte vectors: the KEM
 * output, then the ciphertext. The table covers each prefix width at its smallest allowed length,
 * non-minimal and eight-byte prefixes, truncation and trailing bytes. The second test checks which
 * bytes each vector holds.
 */
#include <gtest/gtest.h>

#include "link/sealed_approval.h"

namespace quorin::link {
namespace {

// Joins the parts in order, so large cases can be built from a prefix and a filler vector.
mls::Bytes concat(std::initializer_list<mls::Bytes> parts) {
  mls::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// For unreadable cases the sizes stay at zero and are never checked.
struct Case {
  const char* name;
  mls::Bytes bytes;
  bool readable;
  size_t kem_size = 0;
  size_t ciphertext_size = 0;
};

TEST(SealedApproval, ReadsTwoMinimalVectorsAndNothingMore) {
  const mls::Bytes b64(64, 0xaa), b16384(16384, 0xbb);
  const Case cases[] = {
      {"two empty vectors", {0x00, 0x00}, true, 0, 0},
      {"one-byte prefixes", {0x01, 0xaa, 0x02, 0xbb, 0xcc}, true, 1, 2},
      {"two-byte prefix at 64", concat({{0x40, 0x40}, b64, {0x00}}), true, 64, 0},
      {"four-byte prefix at 16384", concat({{0x00, 0x80, 0x00, 0x40, 0x00}, b16384}), true, 0, 16384},
      {"one byte after the second vector", {0x01, 0xaa, 0x01, 0xbb, 0x00}, false},
      {"two-byte prefix for a length below 64", {0x40, 0x01, 0xaa, 0x00}, false},
      {"four-byte prefix for a length below 16384", {0x80, 0x00, 0x00, 0x01, 0xaa, 0x00}, false},
      {"eight-byte prefix", {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xaa, 0x00}, false},
      {"prefix cut short", {0x00, 0x40}, false},
      {"length beyond the input", {0x03, 0xaa, 0xbb, 0x00}, false},
      {"second vector missing", {0x01, 0xaa}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    auto r = read_sealed_approval(c.bytes);
    // ASSERT stops the test at the first case whose outcome differs, so a wrongly rejected input
    // is never dereferenced below.
    ASSERT_EQ(r.ok(), c.readable) << c.name;
    if (!c.readable) continue;
    EXPECT_EQ(r->kem_output.size(), c.kem_size) << c.name;
    EXPECT_EQ(r->ciphertext.size(), c.ciphertext_size) << c.name;
  }
}

TEST(SealedApproval, VectorsViewTheirOwnBytes) {
  const mls::Bytes bytes = {0x01, 0xaa, 0x02, 0xbb, 0xcc};
  auto r = read_sealed_approval(bytes);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(mls::Bytes(r->kem_output.begin(), r->kem_output.end()), mls::Bytes{0xaa});
  EXPECT_EQ(mls::Bytes(r->ciphertext.begin(), r->ciphertext.end()), (mls::Bytes{0xbb, 0xcc}));
}

}  // namespace
}  // namespace quorin::link
