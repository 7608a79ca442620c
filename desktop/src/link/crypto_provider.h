// What linking asks of the crypto library: random bytes, an HPKE key pair
// derived from a seed, and single-shot HPKE open, all for the one suite
// DHKEM(X25519, HKDF-SHA256) / HKDF-SHA256 / AES-128-GCM in base mode.
// Behind an interface so tests can make the random source or the derivation
// fail. Implementations are safe to call from several threads at once.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "mls/bytes.h"
#include "mls/hpke.h"

namespace quorin::link {

// The private key (32 bytes for X25519) and the encoded public key (32 bytes).
using HpkeKeyPair = mls::HpkeKeyPair;

class CryptoProvider {
 public:
  virtual ~CryptoProvider() = default;

  // n bytes from the generator, or the failure's short name
  // ("NotEnoughRandomness").
  virtual Result<mls::SecretBytes, std::string> random_bytes(size_t n) = 0;

  // DeriveKeyPair of the KEM from `seed`, or the failure's name.
  virtual Result<HpkeKeyPair, std::string> derive_key_pair(mls::ByteView seed) = 0;

  // Opens `ciphertext` (AEAD output, tag included) encapsulated under
  // `kem_output` with the recipient's private key, `info` and `aad`. One
  // failure for every cause (wrong key, info or aad, damaged bytes), so a
  // caller learns nothing about which step refused.
  virtual Result<mls::SecretBytes, Unit> open(mls::ByteView kem_output, mls::ByteView ciphertext,
                                              const mls::SecretBytes& private_key, mls::ByteView info,
                                              mls::ByteView aad) = 0;
};

// The MLS library's software provider. Random bytes come from OpenSSL's
// private DRBG, which seeds itself from the operating system's entropy source
// and reseeds after a fork, so a forked child never repeats its parent's bytes.
std::shared_ptr<CryptoProvider> make_software_crypto_provider();

}  // namespace quorin::link
