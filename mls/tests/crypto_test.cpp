// The suite's primitives against the published crypto-basics vectors, each
// entry through one loop; signing and encryption are also run both ways,
// since their fresh outputs are randomised.
#include <gtest/gtest.h>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/leaf_checks.h"
#include "mls/tests/vectors.h"

namespace mls {
namespace {

using test::hex;

// Secrets are copied into plain Bytes so they can be compared with the hex values from the
// vectors.
Bytes bytes_of(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

TEST(CryptoBasics, PublishedVectors) {
  const auto vectors = test::load_vectors("mls/crypto-basics.cs1.json");
  ASSERT_FALSE(vectors.empty());
  for (size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const auto& v = vectors[i];
    // The vectors file holds only suite 1 entries. ASSERT stops the test if one claims another
    // suite.
    ASSERT_EQ(v.at("cipher_suite").get<int>(), 1);

    const auto& rh = v.at("ref_hash");
    EXPECT_EQ(*ref_hash(rh.at("label").get<std::string>(), hex(rh, "value")), hex(rh, "out")) << "ref_hash";

    const auto& ewl = v.at("expand_with_label");
    auto expanded = expand_with_label(hex(ewl, "secret"), ewl.at("label").get<std::string>(), hex(ewl, "context"),
                                      ewl.at("length").get<uint16_t>());
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(expanded.ok());
    EXPECT_EQ(bytes_of(*expanded), hex(ewl, "out")) << "expand_with_label";

    const auto& ds = v.at("derive_secret");
    auto derived = derive_secret(hex(ds, "secret"), ds.at("label").get<std::string>());
    ASSERT_TRUE(derived.ok());
    EXPECT_EQ(bytes_of(*derived), hex(ds, "out")) << "derive_secret";

    const auto& dts = v.at("derive_tree_secret");
    auto tree = derive_tree_secret(hex(dts, "secret"), dts.at("label").get<std::string>(),
                                   dts.at("generation").get<uint32_t>(), dts.at("length").get<uint16_t>());
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(bytes_of(*tree), hex(dts, "out")) << "derive_tree_secret";

    const auto& swl = v.at("sign_with_label");
    const std::string sign_label = swl.at("label").get<std::string>();
    // from_seed derives the public key from the 32-byte private seed given in the vector.
    auto pair = SignatureKeyPair::from_seed(hex(swl, "priv"));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(pair->public_key, hex(swl, "pub")) << "public key from seed";
    EXPECT_TRUE(verify_with_label(hex(swl, "pub"), sign_label, hex(swl, "content"), hex(swl, "signature")))
        << "given signature";
    // Ed25519 is deterministic: our signature is the published one.
    EXPECT_EQ(*sign_with_label(hex(swl, "priv"), sign_label, hex(swl, "content")), hex(swl, "signature"));
    // Signing with the key pair must match signing with the bare private key, since both must give
    // the published signature.
    EXPECT_EQ(*sign_with_label(*pair, sign_label, hex(swl, "content")), hex(swl, "signature")) << "key pair";
    // The label is part of what is signed, so appending one character must make verification fail.
    EXPECT_FALSE(verify_with_label(hex(swl, "pub"), sign_label + "x", hex(swl, "content"), hex(swl, "signature")))
        << "another label";

    const auto& ewl2 = v.at("encrypt_with_label");
    const std::string enc_label = ewl2.at("label").get<std::string>();
    HPKECiphertext given{hex(ewl2, "kem_output"), hex(ewl2, "ciphertext")};
    auto opened = decrypt_with_label(hex(ewl2, "priv"), enc_label, hex(ewl2, "context"), given);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(*opened, hex(ewl2, "plaintext")) << "given ciphertext";
    // Decryption is also tried with the key held as a key pair, to check that overload against the
    // same ciphertext.
    const HpkeKeyPair recipient{SecretBytes(hex(ewl2, "priv")), hex(ewl2, "pub")};
    auto opened_by_pair = decrypt_with_label(recipient, enc_label, hex(ewl2, "context"), given);
    ASSERT_TRUE(opened_by_pair.ok()) << opened_by_pair.error().text();
    EXPECT_EQ(*opened_by_pair, hex(ewl2, "plaintext")) << "given ciphertext, key pair";
    // Encryption output is randomised, so it cannot be compared with the vector. It is only opened
    // again with the matching private key.
    auto sealed = encrypt_with_label(hex(ewl2, "pub"), enc_label, hex(ewl2, "context"), hex(ewl2, "plaintext"));
    ASSERT_TRUE(sealed.ok());
    auto reopened = decrypt_with_label(hex(ewl2, "priv"), enc_label, hex(ewl2, "context"), *sealed);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(*reopened, hex(ewl2, "plaintext")) << "own ciphertext";
    // The context is bound into the encryption, so opening with a different one must fail.
    EXPECT_FALSE(decrypt_with_label(hex(ewl2, "priv"), enc_label, Bytes{1}, given).ok())
        << "another context";
  }
}

// RFC 5869 test case 1 (SHA-256): HKDF on its own, so a fault in the MLS
// label layer and one in HKDF are told apart.
TEST(Hkdf, Rfc5869Case1) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = test::from_hex("000102030405060708090a0b0c");
  const Bytes info = test::from_hex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdf_extract(salt, ikm);
  ASSERT_TRUE(prk.ok());
  EXPECT_EQ(bytes_of(*prk), test::from_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  auto okm = hkdf_expand(*prk, info, 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(bytes_of(*okm), test::from_hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                           "34007208d5b887185865"));
  // HKDF-Expand with SHA-256 can give at most 255 × 32 = 8160 bytes, so asking for 8161 must fail.
  EXPECT_FALSE(hkdf_expand(*prk, info, 255 * 32 + 1).ok());
}

TEST(Ed25519, KeyPairsAndRejections) {
  auto a = SignatureKeyPair::generate();
  auto b = SignatureKeyPair::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  // An Ed25519 private key here is the 32-byte seed, and the public key is also 32 bytes.
  EXPECT_EQ(a->private_key.size(), 32u);
  EXPECT_EQ(a->public_key.size(), 32u);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(SignatureKeyPair::from_seed(a->private_key)->public_key, a->public_key);
  // A 31-byte seed is refused rather than padded.
  EXPECT_FALSE(SignatureKeyPair::from_seed(Bytes(31)).ok());

  const Bytes msg = test::from_hex("68656c6c6f");
  Bytes sig = *sign(a->private_key, msg);
  EXPECT_TRUE(verify(a->public_key, msg, sig));
  EXPECT_FALSE(verify(b->public_key, msg, sig));
  // Flipping one bit in byte 10 of the signature must make it invalid.
  sig[10] ^= 1;
  EXPECT_FALSE(verify(a->public_key, msg, sig));
  // A public key of the wrong length is refused instead of being verified.
  EXPECT_FALSE(verify(Bytes(5), msg, sig));
}

TEST(Aead, TamperingIsRefused) {
  // The key is 16 bytes and the nonce 12. Each later check changes exactly one input.
  const Bytes key(16, 7), nonce(12, 9), aad = test::from_hex("0102"), pt = test::from_hex("aabbcc");
  Bytes ct = *aead_seal(key, nonce, aad, pt);
  EXPECT_EQ(ct.size(), pt.size() + kAeadTagSize);
  EXPECT_EQ(*aead_open(key, nonce, aad, ct), pt);
  // A changed aad must be refused even though the ciphertext is untouched.
  EXPECT_FALSE(aead_open(key, nonce, test::from_hex("0103"), ct).ok());
  Bytes flipped = ct;
  // The last byte belongs to the tag, so flipping one of its bits must be detected.
  flipped.back() ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, aad, flipped).ok());
  // A 15-byte ciphertext and a 15-byte key are both refused.
  EXPECT_FALSE(aead_open(key, nonce, aad, Bytes(15)).ok());
  EXPECT_FALSE(aead_seal(Bytes(15), nonce, aad, pt).ok());
}

TEST(X25519, SmallOrderPeerIsRefused) {
  auto kp = hpke_generate_key_pair();
  ASSERT_TRUE(kp.ok());
  // The point of order one (u = 1) gives an all-zero shared secret.
  Bytes one(32, 0);
  // The point u = 1 is encoded little-endian, so only its first byte is set.
  one[0] = 1;
  auto r = x25519(kp->private_key, one);
  EXPECT_FALSE(r.ok());
}

// The table of small-order points agrees with a multiplication: a key is
// usable exactly when X25519 with it gives a non-zero secret.
TEST(X25519, UsableKeysAreTheOnesAMultiplicationAccepts) {
  auto kp = hpke_generate_key_pair();
  ASSERT_TRUE(kp.ok());
  // x25519 serves as the reference: a key counts as usable when the multiplication succeeds.
  auto multiplies = [&](const Bytes& key) { return x25519(kp->private_key, key).ok(); };
  auto from_hex = [](const char* hex) {
    Bytes b;
    // This local parser reads pairs of hex digits and stops when fewer than two characters remain.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) b.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
  };
  std::vector<Bytes> keys = {
      Bytes(32, 0),
      from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
      from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
      from_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
      from_hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
  };
  // Only the first `small` keys must be unusable. The variants built below are checked only for
  // agreement with the multiplication.
  const size_t small = keys.size();
  for (size_t i = 0; i < small; ++i) {
    Bytes high = keys[i];
    high[31] |= 0x80;  // ignored by X25519
    keys.push_back(high);
    Bytes near = keys[i];
    // Flipping one bit in byte 7 gives a nearby key. It checks that the table matches whole keys,
    // not just a prefix.
    near[7] ^= 0x10;
    keys.push_back(near);
  }
  // Freshly generated keys must be judged usable exactly when the multiplication accepts them.
  for (int i = 0; i < 16; ++i) keys.push_back(hpke_generate_key_pair()->public_key);
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(usable_hpke_public_key(keys[i]), multiplies(keys[i]));
    if (i < small) {
      EXPECT_FALSE(usable_hpke_public_key(keys[i]));
    }
  }
  // Keys of the wrong length, including empty ones, are refused without any multiplication.
  EXPECT_FALSE(usable_hpke_public_key(Bytes(33, 9)));
  EXPECT_FALSE(usable_hpke_public_key(Bytes{}));
}

}  // namespace
}  // namespace mls
