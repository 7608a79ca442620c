/*
 * Implements HPKE base mode over X25519: key-pair derivation, encapsulation and decapsulation of a
 * shared secret, the key schedule that turns that secret plus an info string into an AEAD key,
 * base nonce and exporter secret, and per-message sealing and opening. A sender goes setup_base_s
 * → encap → from_shared_secret, and a receiver goes decap → from_shared_secret; both must feed the
 * same info. Each derivation passes through labeled_extract/labeled_expand. Those prefix the
 * version label and a suite id: the KEM-only id for key and shared-secret derivation, the full
 * suite id for the key schedule. Each HpkeContext carries a mutable sequence counter, so both
 * sides must seal and open messages in the same order.
 */
#include "mls/hpke.h"

#include <initializer_list>
#include <limits>

#include "mls/codec.h"

namespace mls {

namespace {

// Wraps a message into the error type that every CryptoResult here carries.
quorin::Err<CryptoError> fail(std::string text) { return quorin::Err{CryptoError{std::move(text)}}; }

// suite_id of the KEM alone and of the whole HPKE suite: KEM 0x0020, KDF
// 0x0001, AEAD 0x0001.
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersionLabel = "HPKE-v1";

// Joins the parts into one buffer that wipes itself, since some parts are
// secrets.
SecretBytes join(std::initializer_list<ByteView> parts) {
  // The first pass sums the sizes so the buffer is allocated once; the second copies each part at
  // its running offset. An empty list gives an empty buffer.
  size_t n = 0;
  for (ByteView p : parts) n += p.size();
  SecretBytes out(n);
  size_t at = 0;
  for (ByteView p : parts) {
    std::copy(p.begin(), p.end(), out.data() + at);
    at += p.size();
  }
  return out;
}

// The salt goes to HKDF-Extract unchanged; only the input key material gets the version, suite and
// label prefixes.
CryptoResult<SecretBytes> labeled_extract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  SecretBytes labeled = join({as_bytes(kVersionLabel), suite, as_bytes(label), ikm});
  return hkdf_extract(salt, labeled);
}

CryptoResult<SecretBytes> labeled_expand(ByteView suite, ByteView prk, std::string_view label, ByteView info,
                                         size_t length) {
  // The length is written as two big-endian bytes, so anything above 65535 is refused rather than
  // truncated. For example, 32 becomes {0x00, 0x20} and 300 becomes {0x01, 0x2C}.
  if (length > std::numeric_limits<uint16_t>::max()) return fail("hpke output too long");
  const uint8_t len[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  SecretBytes labeled = join({ByteView(len), as_bytes(kVersionLabel), suite, as_bytes(label), info});
  return hkdf_expand(prk, labeled, length);
}

CryptoResult<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  // kem_context binds the secret to enc followed by the recipient public key. Both sides must
  // build it in that order or the secrets differ.
  SecretBytes eae_prk = QTRY(labeled_extract(kKemSuite, {}, "eae_prk", dh));
  return labeled_expand(kKemSuite, eae_prk, "shared_secret", kem_context, kKemKeySize);
}

// struct {
//   opaque label<V>;
//   opaque context<V>;
// } EncryptContext;
struct EncryptContext {
  // label owns its bytes because encrypt_context builds it, while context only views the caller's
  // buffer, which outlives the encode call.
  Bytes label;
  ByteView context;
  MLS_TLS_CONST_FIELDS(label, context)
};

CryptoResult<Bytes> encrypt_context(std::string_view label, ByteView context) {
  // The fixed prefix is joined to the label, so label "x" is encoded as "MLS 1.0 x".
  Bytes full(as_bytes("MLS 1.0 ").begin(), as_bytes("MLS 1.0 ").end());
  full.insert(full.end(), label.begin(), label.end());
  auto out = encode(EncryptContext{std::move(full), context});
  if (!out) return fail("cannot encode: " + out.error().text());
  return std::move(out).value();
}

}  // namespace

CryptoResult<HpkeKeyPair> hpke_derive_key_pair(ByteView ikm) {
  // The expanded bytes are used directly as the scalar, and the public key is then computed from
  // them.
  SecretBytes dkp_prk = QTRY(labeled_extract(kKemSuite, {}, "dkp_prk", ikm));
  SecretBytes sk = QTRY(labeled_expand(kKemSuite, dkp_prk, "sk", {}, kKemKeySize));
  Bytes pk = QTRY(x25519_public_key(sk));
  return HpkeKeyPair{std::move(sk), std::move(pk)};
}

CryptoResult<HpkeKeyPair> hpke_generate_key_pair() {
  // Random input goes through the same derivation, so generated and derived pairs share one path.
  SecretBytes ikm = QTRY(random_secret(kKemKeySize));
  return hpke_derive_key_pair(ikm);
}

CryptoResult<HpkeEncapsulation> hpke_encap(ByteView public_key) {
  HpkeKeyPair ephemeral = QTRY(hpke_generate_key_pair());
  return hpke_encap(public_key, ephemeral);
}

CryptoResult<HpkeEncapsulation> hpke_encap(ByteView public_key, const HpkeKeyPair& ephemeral) {
  // The returned enc is the ephemeral public key, and kem_context is that key followed by the
  // recipient's.
  SecretBytes dh = QTRY(x25519(ephemeral.private_key, ephemeral.public_key, public_key));
  Bytes kem_context(ephemeral.public_key);
  kem_context.insert(kem_context.end(), public_key.begin(), public_key.end());
  SecretBytes shared = QTRY(extract_and_expand(dh, kem_context));
  return HpkeEncapsulation{std::move(shared), ephemeral.public_key};
}

CryptoResult<SecretBytes> hpke_decap(ByteView enc, ByteView private_key) {
  SecretBytes dh = QTRY(x25519(private_key, enc));
  // Only the private key is given, so the public key is recomputed to build kem_context; the
  // overload below takes it from the pair.
  Bytes pk = QTRY(x25519_public_key(private_key));
  Bytes kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), pk.begin(), pk.end());
  return extract_and_expand(dh, kem_context);
}

CryptoResult<SecretBytes> hpke_decap(ByteView enc, const HpkeKeyPair& recipient) {
  SecretBytes dh = QTRY(x25519(recipient.private_key, recipient.public_key, enc));
  Bytes kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), recipient.public_key.begin(), recipient.public_key.end());
  return extract_and_expand(dh, kem_context);
}

CryptoResult<HpkeContext> HpkeContext::from_shared_secret(ByteView shared_secret, ByteView info) {
  // In base mode the PSK id is always empty. The context is mode byte 0, then psk_id_hash, then
  // info_hash.
  SecretBytes psk_id_hash = QTRY(labeled_extract(kHpkeSuite, {}, "psk_id_hash", {}));
  SecretBytes info_hash = QTRY(labeled_extract(kHpkeSuite, {}, "info_hash", info));
  const uint8_t mode_base = 0x00;
  SecretBytes context = join({ByteView(&mode_base, 1), psk_id_hash, info_hash});
  // The shared secret serves as the salt here, with empty input key material.
  SecretBytes secret = QTRY(labeled_extract(kHpkeSuite, shared_secret, "secret", {}));
  HpkeContext c;
  // All three outputs come from the same secret and context and differ only in label and length.
  c.key_ = QTRY(labeled_expand(kHpkeSuite, secret, "key", context, kAeadKeySize));
  c.base_nonce_ = QTRY(labeled_expand(kHpkeSuite, secret, "base_nonce", context, kAeadNonceSize));
  c.exporter_secret_ = QTRY(labeled_expand(kHpkeSuite, secret, "exp", context, kHashSize));
  return c;
}

// base_nonce XOR the sequence number, big-endian in the last bytes.
SecretBytes HpkeContext::nonce() const {
  SecretBytes n = base_nonce_;
  // Byte i of seq_, counting from the least significant, is XORed into position
  // kAeadNonceSize-1-i. For example, seq_ = 0x0102 XORs 0x02 into the last byte and 0x01 into the
  // one before it.
  for (size_t i = 0; i < 8; ++i) n[kAeadNonceSize - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

CryptoResult<Bytes> HpkeContext::seal(ByteView aad, ByteView plaintext) {
  // The last counter value is refused so seq_ can never wrap to 0 and repeat a nonce.
  if (seq_ == std::numeric_limits<uint64_t>::max()) return fail("hpke message limit reached");
  Bytes ct = QTRY(aead_seal(key_, nonce(), aad, plaintext));
  // QTRY returns early when sealing fails, so the counter moves only on success.
  ++seq_;
  return ct;
}

CryptoResult<Bytes> HpkeContext::open(ByteView aad, ByteView ciphertext) {
  if (seq_ == std::numeric_limits<uint64_t>::max()) return fail("hpke message limit reached");
  Bytes pt = QTRY(aead_open(key_, nonce(), aad, ciphertext));
  ++seq_;
  return pt;
}

CryptoResult<SecretBytes> HpkeContext::export_secret(ByteView exporter_context, size_t length) const {
  // The length is capped at 65535 by labeled_expand.
  return labeled_expand(kHpkeSuite, exporter_secret_, "sec", exporter_context, length);
}

CryptoResult<HpkeSender> hpke_setup_base_s(ByteView public_key, ByteView info) {
  HpkeKeyPair ephemeral = QTRY(hpke_generate_key_pair());
  return hpke_setup_base_s(public_key, info, ephemeral);
}

CryptoResult<HpkeSender> hpke_setup_base_s(ByteView public_key, ByteView info, const HpkeKeyPair& ephemeral) {
  // The ephemeral public key becomes the sender's enc.
  HpkeEncapsulation e = QTRY(hpke_encap(public_key, ephemeral));
  HpkeContext c = QTRY(HpkeContext::from_shared_secret(e.shared_secret, info));
  return HpkeSender{std::move(e.enc), std::move(c)};
}

CryptoResult<HpkeContext> hpke_setup_base_r(ByteView enc, ByteView private_key, ByteView info) {
  SecretBytes shared = QTRY(hpke_decap(enc, private_key));
  return HpkeContext::from_shared_secret(shared, info);
}

CryptoResult<HpkeContext> hpke_setup_base_r(ByteView enc, const HpkeKeyPair& recipient, ByteView info) {
  SecretBytes shared = QTRY(hpke_decap(enc, recipient));
  return HpkeContext::from_shared_secret(shared, info);
}

CryptoResult<HpkeSealed> hpke_seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext) {
  HpkeSender s = QTRY(hpke_setup_base_s(public_key, info));
  // The context is dropped after one seal, so the message always uses sequence 0, matching the
  // single open in hpke_open.
  Bytes ct = QTRY(s.context.seal(aad, plaintext));
  return HpkeSealed{std::move(s.enc), std::move(ct)};
}

CryptoResult<Bytes> hpke_open(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                              ByteView ciphertext) {
  HpkeContext c = QTRY(hpke_setup_base_r(enc, private_key, info));
  return c.open(aad, ciphertext);
}

CryptoResult<Bytes> hpke_open(ByteView enc, const HpkeKeyPair& recipient, ByteView info, ByteView aad,
                              ByteView ciphertext) {
  HpkeContext c = QTRY(hpke_setup_base_r(enc, recipient, info));
  return c.open(aad, ciphertext);
}

CryptoResult<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                                ByteView plaintext) {
  // An encoding failure stops here, before any ephemeral key is generated.
  Bytes info = QTRY(encrypt_context(label, context));
  HpkeSealed sealed = QTRY(hpke_seal(public_key, info, {}, plaintext));
  return HPKECiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

CryptoResult<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       const HPKECiphertext& ciphertext) {
  Bytes info = QTRY(encrypt_context(label, context));
  // kem_output is the enc produced by encrypt_with_label.
  return hpke_open(ciphertext.kem_output, private_key, info, {}, ciphertext.ciphertext);
}

CryptoResult<Bytes> decrypt_with_label(const HpkeKeyPair& recipient, std::string_view label, ByteView context,
                                       const HPKECiphertext& ciphertext) {
  Bytes info = QTRY(encrypt_context(label, context));
  return hpke_open(ciphertext.kem_output, recipient, info, {}, ciphertext.ciphertext);
}

}  // namespace mls
