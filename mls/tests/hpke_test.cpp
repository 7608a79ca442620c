// HPKE base mode for DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / AES-128-GCM
// against the published vector: key derivation, encapsulation both ways, the
// key schedule, all 257 sealed messages on one context, and the exports.
#include <gtest/gtest.h>

#include "mls/hpke.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;

// Copies a secret into plain Bytes so EXPECT_EQ can compare it with the vector's hex.
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

TEST(Hpke, PublishedVector) {
  const auto vectors = test::load_vectors("hpke/base-x25519-sha256-aes128gcm.json");
  ASSERT_EQ(vectors.size(), 1u);
  for (size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const auto& v = vectors[i];
    // Mode 0 is HPKE base mode, and KEM id 32 is DHKEM(X25519, HKDF-SHA256).
    ASSERT_EQ(v.at("mode").get<int>(), 0);
    ASSERT_EQ(v.at("kem_id").get<int>(), 32);

    // Key derivation from the vector's input keying material is deterministic, so the derived keys
    // must match byte for byte.
    auto recipient = hpke_derive_key_pair(hex(v, "ikmR"));
    auto ephemeral = hpke_derive_key_pair(hex(v, "ikmE"));
    ASSERT_TRUE(recipient.ok() && ephemeral.ok());
    EXPECT_EQ(bytes_of(recipient->private_key), hex(v, "skRm"));
    EXPECT_EQ(recipient->public_key, hex(v, "pkRm"));
    EXPECT_EQ(bytes_of(ephemeral->private_key), hex(v, "skEm"));
    EXPECT_EQ(ephemeral->public_key, hex(v, "pkEm"));

    // Passing the derived ephemeral pair makes enc deterministic; a random one could not match the
    // vector.
    auto encap = hpke_encap(recipient->public_key, *ephemeral);
    ASSERT_TRUE(encap.ok());
    EXPECT_EQ(encap->enc, hex(v, "enc"));
    EXPECT_EQ(bytes_of(encap->shared_secret), hex(v, "shared_secret"));
    auto decap = hpke_decap(hex(v, "enc"), recipient->private_key);
    ASSERT_TRUE(decap.ok());
    EXPECT_EQ(bytes_of(*decap), hex(v, "shared_secret"));
    // Decapsulation given the whole key pair must agree with decapsulation given the private key
    // alone.
    auto decap_by_pair = hpke_decap(hex(v, "enc"), *recipient);
    ASSERT_TRUE(decap_by_pair.ok());
    EXPECT_EQ(bytes_of(*decap_by_pair), hex(v, "shared_secret"));

    auto sender = hpke_setup_base_s(recipient->public_key, hex(v, "info"), *ephemeral);
    auto receiver = hpke_setup_base_r(hex(v, "enc"), recipient->private_key, hex(v, "info"));
    ASSERT_TRUE(sender.ok() && receiver.ok());
    EXPECT_EQ(bytes_of(sender->context.key()), hex(v, "key"));
    EXPECT_EQ(bytes_of(sender->context.base_nonce()), hex(v, "base_nonce"));
    EXPECT_EQ(bytes_of(sender->context.exporter_secret()), hex(v, "exporter_secret"));

    const auto& encryptions = v.at("encryptions");
    ASSERT_EQ(encryptions.size(), 257u);
    // Each seal and open advances its context's sequence number, so both sides must go in vector
    // order. Running 257 messages takes the counter past 255.
    for (size_t seq = 0; seq < encryptions.size(); ++seq) {
      const auto& e = encryptions[seq];
      auto ct = sender->context.seal(hex(e, "aad"), hex(e, "pt"));
      ASSERT_TRUE(ct.ok());
      EXPECT_EQ(*ct, hex(e, "ct")) << "seal " << seq;
      auto pt = receiver->open(hex(e, "aad"), hex(e, "ct"));
      ASSERT_TRUE(pt.ok()) << "open " << seq;
      EXPECT_EQ(*pt, hex(e, "pt")) << "open " << seq;
    }

    const auto& exports = v.at("exports");
    ASSERT_EQ(exports.size(), 3u);
    for (const auto& x : exports) {
      // Exports come from the receiver's context; L is the requested output length.
      auto out = receiver->export_secret(hex(x, "exporter_context"), x.at("L").get<size_t>());
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(bytes_of(*out), hex(x, "exported_value"));
    }
  }
}

// A failed open leaves the sequence number where it was, so the next genuine
// message still opens.
TEST(Hpke, FailedOpenDoesNotAdvance) {
  auto r = hpke_generate_key_pair();
  ASSERT_TRUE(r.ok());
  const Bytes info = test::from_hex("696e666f");
  auto s = hpke_setup_base_s(r->public_key, info);
  ASSERT_TRUE(s.ok());
  auto receiver = hpke_setup_base_r(s->enc, r->private_key, info);
  ASSERT_TRUE(receiver.ok());
  Bytes first = *s->context.seal({}, test::from_hex("01"));
  Bytes forged = first;
  // Flips the first ciphertext byte so authentication fails.
  forged[0] ^= 0xff;
  EXPECT_FALSE(receiver->open({}, forged).ok());
  // The counter is still 0, so the genuine first message opens with nonce 0.
  EXPECT_EQ(receiver->sequence_number(), 0u);
  EXPECT_EQ(*receiver->open({}, first), test::from_hex("01"));
}

TEST(Hpke, SingleShotNeedsTheRightKeyAndInfo) {
  auto r = hpke_generate_key_pair();
  auto other = hpke_generate_key_pair();
  ASSERT_TRUE(r.ok() && other.ok());
  const Bytes info = test::from_hex("71756f72696e");
  const Bytes pt = test::from_hex("deadbeef");
  auto sealed = hpke_seal(r->public_key, info, {}, pt);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*hpke_open(sealed->enc, r->private_key, info, {}, sealed->ciphertext), pt);
  // Both a different private key and empty info are refused, because the key and the info both
  // feed the key schedule.
  EXPECT_FALSE(hpke_open(sealed->enc, other->private_key, info, {}, sealed->ciphertext).ok());
  EXPECT_FALSE(hpke_open(sealed->enc, r->private_key, Bytes{}, {}, sealed->ciphertext).ok());
}

}  // namespace
}  // namespace mls
