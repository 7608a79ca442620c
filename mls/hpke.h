// HPKE (RFC 9180) in base mode for DHKEM(X25519, HKDF-SHA256), HKDF-SHA256
// and AES-128-GCM, and MLS's EncryptWithLabel / DecryptWithLabel over it.
//
// A context is used by one thread at a time; its sequence number advances
// with every seal or open, and a failed open does not advance it.
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/bytes.h"
#include "mls/crypto.h"
#include "mls/update_path.h"

namespace mls {

struct HpkeKeyPair {
  SecretBytes private_key;  // the X25519 scalar, 32 bytes
  Bytes public_key;         // 32 bytes
};

// DeriveKeyPair(ikm) of DHKEM(X25519, HKDF-SHA256).
CryptoResult<HpkeKeyPair> hpke_derive_key_pair(ByteView ikm);
CryptoResult<HpkeKeyPair> hpke_generate_key_pair();

struct HpkeEncapsulation {
  SecretBytes shared_secret;
  Bytes enc;
};
// Encap(pkR), with a fresh ephemeral key or with the one given (which makes
// the result repeatable, for tests).
CryptoResult<HpkeEncapsulation> hpke_encap(ByteView public_key);
CryptoResult<HpkeEncapsulation> hpke_encap(ByteView public_key, const HpkeKeyPair& ephemeral);
CryptoResult<SecretBytes> hpke_decap(ByteView enc, ByteView private_key);
// With the recipient's whole key pair: two scalar multiplications fewer.
CryptoResult<SecretBytes> hpke_decap(ByteView enc, const HpkeKeyPair& recipient);

// The encryption context of one sender or one receiver.
class HpkeContext {
 public:
  // KeyScheduleS / KeyScheduleR in base mode.
  static CryptoResult<HpkeContext> from_shared_secret(ByteView shared_secret, ByteView info);

  // Seal / Open with the next sequence number.
  CryptoResult<Bytes> seal(ByteView aad, ByteView plaintext);
  CryptoResult<Bytes> open(ByteView aad, ByteView ciphertext);
  // Export(exporter_context, L).
  CryptoResult<SecretBytes> export_secret(ByteView exporter_context, size_t length) const;

  const SecretBytes& key() const { return key_; }
  const SecretBytes& base_nonce() const { return base_nonce_; }
  const SecretBytes& exporter_secret() const { return exporter_secret_; }
  uint64_t sequence_number() const { return seq_; }

 private:
  SecretBytes nonce() const;
  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  uint64_t seq_ = 0;
};

struct HpkeSender {
  Bytes enc;
  HpkeContext context;
};
// SetupBaseS / SetupBaseR.
CryptoResult<HpkeSender> hpke_setup_base_s(ByteView public_key, ByteView info);
CryptoResult<HpkeSender> hpke_setup_base_s(ByteView public_key, ByteView info, const HpkeKeyPair& ephemeral);
CryptoResult<HpkeContext> hpke_setup_base_r(ByteView enc, ByteView private_key, ByteView info);
CryptoResult<HpkeContext> hpke_setup_base_r(ByteView enc, const HpkeKeyPair& recipient, ByteView info);

// Single-shot SealBase / OpenBase.
struct HpkeSealed {
  Bytes enc;
  Bytes ciphertext;
};
CryptoResult<HpkeSealed> hpke_seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext);
CryptoResult<Bytes> hpke_open(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                              ByteView ciphertext);
CryptoResult<Bytes> hpke_open(ByteView enc, const HpkeKeyPair& recipient, ByteView info, ByteView aad,
                              ByteView ciphertext);

// EncryptWithLabel / DecryptWithLabel: single-shot HPKE whose info is
// EncryptContext{"MLS 1.0 " + label, context} and whose aad is empty.
CryptoResult<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label, ByteView context,
                                                ByteView plaintext);
CryptoResult<Bytes> decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                                       const HPKECiphertext& ciphertext);
CryptoResult<Bytes> decrypt_with_label(const HpkeKeyPair& recipient, std::string_view label, ByteView context,
                                       const HPKECiphertext& ciphertext);

}  // namespace mls
