/*
 * Implements the suite's primitives as thin wrappers over OpenSSL 3. Each public function checks
 * sizes, builds a short-lived OpenSSL context through the ossl handle types, and turns any OpenSSL
 * refusal into a CryptoError through fail. The labelled derivations and signatures first encode a
 * TLS-style struct (KDFLabel, SignContent, RefHashInput) through the codec, then pass those bytes
 * to hkdf_expand, sign or sha256. SHA-256, AES-128-GCM and a keyless HMAC context are fetched once
 * into function-local statics shared by every call. HMAC work always runs on a duplicate of the
 * template, so the shared context is never keyed or updated.
 */
#include "mls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

#include "mls/codec.h"
#include "mls/openssl_handles.h"

namespace mls {

namespace {

// Wraps a text as the error side of a result, so any helper returning a CryptoResult<T> can write
// `return fail(...)`.
quorin::Err<CryptoError> fail(std::string text) {
  return quorin::Err{CryptoError{std::move(text)}};
}

// Algorithms are fetched once for the life of the process; OpenSSL tears its
// providers down at exit, so these are deliberately never freed.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once, even under concurrent first calls. A failed fetch
  // leaves null cached, and sha256 then reports failure on every call instead of retrying.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* aes128gcm() {
  // Cached the same way; aead_seal and aead_open test it for null before use.
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}
// An HMAC-SHA-256 context without a key; each use duplicates it, which skips
// the algorithm look-up that setting the digest by name costs.
const EVP_MAC_CTX* hmac_template() {
  // Built once by an immediately invoked lambda. Any failure along the way leaves the static null,
  // which hmac_keyed turns into "hmac is not available".
  static const EVP_MAC_CTX* ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return static_cast<EVP_MAC_CTX*>(nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    // The parameter builder takes a non-const char*, hence the writable array; a size of 0 lets
    // OpenSSL take the string's own length.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && !EVP_MAC_CTX_set_params(c, params)) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

// An HMAC context keyed with `key`, ready for updates.
CryptoResult<ossl::MacCtx> hmac_keyed(ByteView key) {
  const EVP_MAC_CTX* tmpl = hmac_template();
  if (!tmpl) return fail("hmac is not available");
  // The duplicate inherits the digest setting and is owned by MacCtx, so it is freed on every
  // return path.
  ossl::MacCtx ctx(EVP_MAC_CTX_dup(tmpl));
  // A zero-length key is legal for HMAC; OpenSSL wants a non-null pointer.
  static const uint8_t kEmpty = 0;
  if (!ctx || !EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr))
    return fail("hmac init failed");
  return ctx;
}

// Succeeds only when exactly 32 bytes are written; `out` must have room for kHashSize.
bool hmac_final(EVP_MAC_CTX* ctx, uint8_t* out) {
  size_t n = 0;
  return EVP_MAC_final(ctx, out, &n, kHashSize) && n == kHashSize;
}

// opaque label<V> holding "MLS 1.0 " followed by the label, written without
// building the joined string.
constexpr std::string_view kLabelPrefix = "MLS 1.0 ";
// Holds the label by view only, so the caller's string must outlive the encoding.
struct MlsLabel {
  std::string_view label;
};

}  // namespace

// The opaque<V> prefix is the varint of the joined length. For example, label "joiner" (6 bytes)
// gives n = 8 + 6 = 14, which takes one varint byte, so the size is 15.
template <>
struct Codec<MlsLabel> {
  static size_t size(const MlsLabel& v) {
    size_t n = kLabelPrefix.size() + v.label.size();
    return varint_size(n) + n;
  }
  static void write(Writer& w, const MlsLabel& v) {
    // Prefix and label are written back to back, so the bytes equal the encoding of the joined
    // string without ever allocating it.
    w.write_varint(kLabelPrefix.size() + v.label.size());
    w.write_bytes(as_bytes(kLabelPrefix));
    w.write_bytes(as_bytes(v.label));
  }
};

namespace {

// struct {
//     uint16 length;
//     opaque label<V>;
//     opaque context<V>;
// } KDFLabel;
struct KDFLabel {
  // The requested output length; expand_with_label passes the same value on to hkdf_expand.
  uint16_t length;
  MlsLabel label;
  ByteView context;
  MLS_TLS_CONST_FIELDS(length, label, context)
};

// struct {
//     opaque label<V>;
//     opaque content<V>;
// } SignContent;
struct SignContent {
  MlsLabel label;
  ByteView content;
  MLS_TLS_CONST_FIELDS(label, content)
};

// struct {
//   opaque label<V>;
//   opaque value<V>;
// } RefHashInput;
struct RefHashInput {
  // Unlike SignContent, the label here is raw bytes with no prefix added.
  ByteView label;
  ByteView value;
  MLS_TLS_CONST_FIELDS(label, value)
};

// Turns a codec failure into a CryptoError carrying the codec's own text.
template <typename T>
CryptoResult<Bytes> encoded(const T& v) {
  auto out = encode(v);
  if (!out) return fail("cannot encode: " + out.error().text());
  return std::move(out).value();
}

// The seed is RFC 8032's private key; OpenSSL derives the public key from it on import, which
// from_seed relies on.
CryptoResult<ossl::Pkey> ed25519_private(ByteView seed) {
  if (seed.size() != kSignatureKeySize) return fail("an Ed25519 private key is 32 bytes");
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("invalid Ed25519 private key");
  return key;
}

// A private key imported together with its public key, so OpenSSL need not
// recompute the public half.
CryptoResult<ossl::Pkey> import_pair(const char* algorithm, ByteView priv, ByteView pub) {
  // Both halves must be 32 bytes, which matches the only two algorithms passed here, Ed25519 and
  // X25519.
  if (priv.size() != 32 || pub.size() != 32) return fail("a key pair is 32 bytes of each key");
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  // The const_casts only satisfy the builder's non-const pointer type.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(priv.data()), priv.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params) != 1)
    return fail(std::string("invalid ") + algorithm + " key pair");
  // The key OpenSSL filled in is handed to a Pkey, which frees it.
  return ossl::Pkey(key);
}

// Ed25519 signs in one shot with no digest named (the null arguments), as OpenSSL requires for
// this algorithm. The length must come back as 64.
CryptoResult<Bytes> sign_with_key(EVP_PKEY* key, ByteView message) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureSize);
  size_t n = sig.size();
  if (!ctx || !EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) ||
      !EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) || n != kSignatureSize)
    return fail("signing failed");
  return sig;
}

// Shared by both x25519 overloads, which differ only in how the private key was imported.
CryptoResult<SecretBytes> derive_with_key(EVP_PKEY* key, ByteView peer_public_key) {
  if (peer_public_key.size() != kKemKeySize) return fail("an X25519 public key is 32 bytes");
  ossl::Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  SecretBytes shared(kKemKeySize);
  size_t n = shared.size();
  if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != kKemKeySize)
    return fail("x25519 failed");
  // ORs every byte together, so an all-zero shared secret is caught; it means the peer key had
  // small order and is refused.
  uint8_t any = 0;
  for (uint8_t b : shared) any |= b;
  if (any == 0) return fail("x25519 gave the zero point");
  return shared;
}

CryptoResult<Bytes> raw_public_key(EVP_PKEY* key) {
  // Sized for 32-byte keys (Ed25519 and X25519); any other reported length fails the check below.
  Bytes pub(32);
  size_t n = pub.size();
  if (!EVP_PKEY_get_raw_public_key(key, pub.data(), &n) || n != pub.size())
    return fail("cannot read the public key");
  return pub;
}

CryptoResult<ossl::Pkey> x25519_private(ByteView priv) {
  if (priv.size() != kKemKeySize) return fail("an X25519 private key is 32 bytes");
  ossl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return fail("invalid X25519 private key");
  return key;
}

}  // namespace

// --- Randomness -------------------------------------------------------------

CryptoResult<Bytes> random_bytes(size_t n) {
  // RAND_bytes takes an int count, so lengths above INT_MAX are refused before the call.
  Bytes out(n);
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) || RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return fail("the random source failed");
  return out;
}

// Draws from OpenSSL's private generator rather than the public one and returns a buffer that
// wipes itself.
CryptoResult<SecretBytes> random_secret(size_t n) {
  SecretBytes out(n);
  if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      RAND_priv_bytes(out.data(), static_cast<int>(n)) != 1)
    return fail("the random source failed");
  return out;
}

// --- Hash, MAC, KDF ---------------------------------------------------------

CryptoResult<Bytes> sha256(ByteView data) {
  const EVP_MD* md = sha256_md();
  Bytes out(kHashSize);
  unsigned int n = 0;
  if (!md || !EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) || n != kHashSize)
    return fail("sha-256 failed");
  return out;
}

CryptoResult<Bytes> hmac_sha256(ByteView key, ByteView data) {
  // QTRY makes this function return hmac_keyed's error when keying fails.
  auto ctx = QTRY(hmac_keyed(key));
  Bytes out(kHashSize);
  if (!EVP_MAC_update(ctx.get(), data.data(), data.size()) || !hmac_final(ctx.get(), out.data()))
    return fail("hmac failed");
  return out;
}

CryptoResult<SecretBytes> hkdf_extract(ByteView salt, ByteView ikm) {
  // A missing salt is a string of zeros of the hash's length, which HMAC pads
  // to the same key as an empty one.
  auto ctx = QTRY(hmac_keyed(salt));
  // The PRK comes back as SecretBytes so that it is wiped when dropped.
  SecretBytes prk(kHashSize);
  if (!EVP_MAC_update(ctx.get(), ikm.data(), ikm.size()) || !hmac_final(ctx.get(), prk.data()))
    return fail("hkdf extract failed");
  return prk;
}

CryptoResult<SecretBytes> hkdf_expand(ByteView prk, ByteView info, size_t length) {
  // The counter is one byte, so at most 255 blocks of 32 bytes, 8160 bytes in all. The check also
  // keeps the uint8_t counter from wrapping to 0.
  if (length > 255 * kHashSize) return fail("hkdf output too long");
  auto ctx = QTRY(hmac_keyed(prk));
  SecretBytes okm(length);
  SecretBytes block(kHashSize);
  size_t done = 0;
  // For example, length 40 runs counter 1 (take 32, done 32) and counter 2 (take 8, done 40).
  // Length 0 runs no block and returns an empty okm.
  for (uint8_t counter = 1; done < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) | info | i); re-initialising with no key keeps
    // the PRK.
    if (counter > 1 && !EVP_MAC_init(ctx.get(), nullptr, 0, nullptr)) return fail("hkdf expand failed");
    // T(0) is empty, so the first block feeds only info and the counter byte.
    if ((counter > 1 && !EVP_MAC_update(ctx.get(), block.data(), block.size())) ||
        !EVP_MAC_update(ctx.get(), info.data(), info.size()) || !EVP_MAC_update(ctx.get(), &counter, 1) ||
        !hmac_final(ctx.get(), block.data()))
      return fail("hkdf expand failed");
    // The last block may be only partly used; its leftover bytes stay in `block`, which is
    // SecretBytes.
    size_t take = std::min(kHashSize, length - done);
    std::copy(block.data(), block.data() + take, okm.data() + done);
    done += take;
  }
  return okm;
}

CryptoResult<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                            uint16_t length) {
  // The uint16 length field caps the request at 65535, but hkdf_expand's 8160-byte limit is the
  // one that binds.
  Bytes info = QTRY(encoded(KDFLabel{length, MlsLabel{label}, context}));
  return hkdf_expand(secret, info, length);
}

CryptoResult<SecretBytes> derive_secret(ByteView secret, std::string_view label) {
  // Empty context and a 32-byte output, per DeriveSecret.
  return expand_with_label(secret, label, {}, kHashSize);
}

CryptoResult<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label, uint32_t generation,
                                             uint16_t length) {
  // The generation is written big-endian, so 258 becomes the bytes 00 00 01 02.
  const uint8_t context[4] = {static_cast<uint8_t>(generation >> 24), static_cast<uint8_t>(generation >> 16),
                              static_cast<uint8_t>(generation >> 8), static_cast<uint8_t>(generation)};
  return expand_with_label(secret, label, context, length);
}

CryptoResult<Bytes> ref_hash(std::string_view label, ByteView value) {
  // The label goes in exactly as given, so callers spell out the "MLS 1.0 ..." text themselves, as
  // the two functions below do.
  Bytes input = QTRY(encoded(RefHashInput{as_bytes(label), value}));
  return sha256(input);
}

CryptoResult<Bytes> make_key_package_ref(ByteView key_package) {
  return ref_hash("MLS 1.0 KeyPackage Reference", key_package);
}

CryptoResult<Bytes> make_proposal_ref(ByteView authenticated_content) {
  return ref_hash("MLS 1.0 Proposal Reference", authenticated_content);
}

// --- Ed25519 ----------------------------------------------------------------

CryptoResult<SignatureKeyPair> SignatureKeyPair::generate() {
  // The seed comes from the private generator and is then loaded like any supplied seed.
  SecretBytes seed = QTRY(random_secret(kSignatureKeySize));
  return from_seed(seed);
}

CryptoResult<SignatureKeyPair> SignatureKeyPair::from_seed(ByteView seed) {
  auto key = QTRY(ed25519_private(seed));
  Bytes pub = QTRY(raw_public_key(key.get()));
  // The key just made holds both halves: it is the one every signature uses.
  return SignatureKeyPair{SecretBytes(seed), std::move(pub), std::shared_ptr<evp_pkey_st>(key.release(), EVP_PKEY_free)};
}

CryptoResult<Bytes> sign(ByteView private_key, ByteView message) {
  auto key = QTRY(ed25519_private(private_key));
  return sign_with_key(key.get(), message);
}

CryptoResult<Bytes> sign(const SignatureKeyPair& key_pair, ByteView message) {
  // A pair with a loaded key signs directly. A pair built field by field imports both keys for
  // this one signature.
  if (key_pair.loaded) return sign_with_key(key_pair.loaded.get(), message);
  auto key = QTRY(import_pair("ED25519", key_pair.private_key, key_pair.public_key));
  return sign_with_key(key.get(), message);
}

bool verify(ByteView public_key, ByteView message, ByteView signature) {
  // Wrong sizes give false without calling OpenSSL. Since only a bool comes back, every failure
  // looks like a bad signature.
  if (public_key.size() != kSignatureKeySize || signature.size() != kSignatureSize) return false;
  ossl::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  return key && ctx &&
         EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

CryptoResult<Bytes> sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  Bytes tbs = QTRY(encoded(SignContent{MlsLabel{label}, content}));
  return sign(private_key, tbs);
}

CryptoResult<Bytes> sign_with_label(const SignatureKeyPair& key_pair, std::string_view label, ByteView content) {
  Bytes tbs = QTRY(encoded(SignContent{MlsLabel{label}, content}));
  return sign(key_pair, tbs);
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  // An encoding failure also counts as a signature that does not verify.
  auto tbs = encode(SignContent{MlsLabel{label}, content});
  return tbs.ok() && verify(public_key, *tbs, signature);
}

// --- X25519 -----------------------------------------------------------------

CryptoResult<Bytes> x25519_public_key(ByteView private_key) {
  auto key = QTRY(x25519_private(private_key));
  return raw_public_key(key.get());
}

CryptoResult<SecretBytes> x25519(ByteView private_key, ByteView peer_public_key) {
  auto key = QTRY(x25519_private(private_key));
  return derive_with_key(key.get(), peer_public_key);
}

CryptoResult<SecretBytes> x25519(ByteView private_key, ByteView own_public_key, ByteView peer_public_key) {
  // Importing both halves spares OpenSSL rebuilding the public key from the private one.
  auto key = QTRY(import_pair("X25519", private_key, own_public_key));
  return derive_with_key(key.get(), peer_public_key);
}

// --- AES-128-GCM ------------------------------------------------------------

namespace {

bool aead_sizes_ok(ByteView key, ByteView nonce) {
  return key.size() == kAeadKeySize && nonce.size() == kAeadNonceSize;
}

bool fits_int(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

}  // namespace

CryptoResult<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (!aead_sizes_ok(key, nonce)) return fail("an AES-128-GCM key is 16 bytes and a nonce 12");
  if (!fits_int(plaintext.size()) || !fits_int(aad.size())) return fail("aead input too long");
  const EVP_CIPHER* cipher = aes128gcm();
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kAeadTagSize);
  int n = 0;
  int fin = 0;
  // The AAD is fed with a null output buffer and skipped when empty. GCM adds no padding, so the
  // ciphertext is as long as the plaintext and the final call writes nothing. That leaves the
  // tag's slot free at plaintext.size(); a 5-byte plaintext gives 21 bytes.
  if (!cipher || !ctx || !EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) ||
      (!aad.empty() && !EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()))) ||
      !EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + plaintext.size()))
    return fail("aead encryption failed");
  return out;
}

CryptoResult<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (!aead_sizes_ok(key, nonce)) return fail("an AES-128-GCM key is 16 bytes and a nonce 12");
  // A ciphertext of exactly 16 bytes is a bare tag and opens to an empty plaintext.
  if (ciphertext.size() < kAeadTagSize) return fail("aead ciphertext too short");
  if (!fits_int(ciphertext.size()) || !fits_int(aad.size())) return fail("aead input too long");
  const size_t body = ciphertext.size() - kAeadTagSize;
  const EVP_CIPHER* cipher = aes128gcm();
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(body);
  int n = 0;
  int fin = 0;
  // The tag is passed as a copy: OpenSSL's control call takes a non-const pointer.
  uint8_t tag[kAeadTagSize];
  std::copy(ciphertext.begin() + body, ciphertext.end(), tag);
  // The tag must be set before the final call, which is where GCM checks it; only a return of 1
  // means the tag matched.
  if (!cipher || !ctx || !EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) ||
      (!aad.empty() && !EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()))) ||
      !EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(body)) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) != 1) {
    // On failure, whatever plaintext was already decrypted into `out` (plain Bytes, not
    // SecretBytes) is wiped before the buffer is dropped.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("aead decryption failed");
  }
  return out;
}

}  // namespace mls
