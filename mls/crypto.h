// The cryptography of cipher suite 0x0001
// (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519) over OpenSSL 3: SHA-256,
// HMAC, HKDF, the labelled derivations of MLS, hash references, Ed25519
// signatures with and without labels, X25519, AES-128-GCM and randomness.
//
// Plain functions over byte views; secrets come back as SecretBytes, which
// wipe themselves. Every function may be called from any thread. Failures are
// values: OpenSSL refusing an input (a key of the wrong size, a tag that does
// not verify) is a CryptoError with a short text, never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mls/bytes.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace mls {

struct CryptoError {
  std::string message;
  const std::string& text() const { return message; }
  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

template <typename T>
using CryptoResult = quorin::Result<T, CryptoError>;

inline constexpr size_t kHashSize = 32;          // SHA-256, also KDF.Nh
inline constexpr size_t kAeadKeySize = 16;       // AES-128-GCM
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kSignatureKeySize = 32;  // Ed25519 seed and public key
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kKemKeySize = 32;        // X25519 private and public key

// --- Randomness -------------------------------------------------------------

CryptoResult<Bytes> random_bytes(size_t n);
CryptoResult<SecretBytes> random_secret(size_t n);

// --- Hash, MAC, KDF ---------------------------------------------------------

CryptoResult<Bytes> sha256(ByteView data);
CryptoResult<Bytes> hmac_sha256(ByteView key, ByteView data);
CryptoResult<SecretBytes> hkdf_extract(ByteView salt, ByteView ikm);
// At most 255 * 32 bytes.
CryptoResult<SecretBytes> hkdf_expand(ByteView prk, ByteView info, size_t length);

// ExpandWithLabel(Secret, Label, Context, Length): HKDF-Expand with a KDFLabel
// whose label is "MLS 1.0 " followed by `label`.
CryptoResult<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                            uint16_t length);
// DeriveSecret(Secret, Label) = ExpandWithLabel(Secret, Label, "", 32).
CryptoResult<SecretBytes> derive_secret(ByteView secret, std::string_view label);
// DeriveTreeSecret(Secret, Label, Generation, Length): the generation as a
// 32-bit context.
CryptoResult<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                             uint16_t length);

// RefHash(label, value) = SHA-256(RefHashInput{label, value}); the label is
// used as given.
CryptoResult<Bytes> ref_hash(std::string_view label, ByteView value);
// Of an encoded KeyPackage.
CryptoResult<Bytes> make_key_package_ref(ByteView key_package);
// Of an encoded AuthenticatedContent.
CryptoResult<Bytes> make_proposal_ref(ByteView authenticated_content);

// --- Ed25519 ----------------------------------------------------------------

// A signature key pair: the 32-byte seed (RFC 8032's private key) and the
// 32-byte public key.
//
// `generate` and `from_seed` also load the pair into OpenSSL once, so that
// signing neither imports the keys nor derives the public key again; copies
// share that one key object, which OpenSSL wipes when the last copy goes. A
// pair put together field by field has none and imports its keys on every
// signature.
struct SignatureKeyPair {
  SecretBytes private_key;
  Bytes public_key;
  std::shared_ptr<evp_pkey_st> loaded;

  static CryptoResult<SignatureKeyPair> generate();
  // From a 32-byte seed; the seed is copied into `private_key`.
  static CryptoResult<SignatureKeyPair> from_seed(ByteView seed);
};

CryptoResult<Bytes> sign(ByteView private_key, ByteView message);
// The same with a whole key pair, which spares deriving the public key from
// the seed on every call (about half the cost of a signature). The engine
// signs only this way.
CryptoResult<Bytes> sign(const SignatureKeyPair& key_pair, ByteView message);
// False for any signature that does not verify, malformed keys included.
bool verify(ByteView public_key, ByteView message, ByteView signature);

// SignWithLabel / VerifyWithLabel: the signature covers
// SignContent{"MLS 1.0 " + label, content}.
CryptoResult<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content);
CryptoResult<Bytes> sign_with_label(const SignatureKeyPair& key_pair, std::string_view label, ByteView content);
bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature);

// --- X25519 -----------------------------------------------------------------

CryptoResult<Bytes> x25519_public_key(ByteView private_key);
// Fails on an all-zero result (a small-order peer key).
CryptoResult<SecretBytes> x25519(ByteView private_key, ByteView peer_public_key);
// The same when the caller also holds its own public key: importing the
// private key alone costs a scalar multiplication to rebuild it.
CryptoResult<SecretBytes> x25519(ByteView private_key, ByteView own_public_key, ByteView peer_public_key);

// --- AES-128-GCM ------------------------------------------------------------

// The ciphertext followed by the 16-byte tag.
CryptoResult<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
CryptoResult<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace mls
