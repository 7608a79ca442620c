// Signer: the device's Ed25519 signature key pair (RFC 8032), with which it
// signs its MLS messages. The private key is the 32-byte seed and is wiped
// when the Signer is released.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "mls/bytes.h"
#include "mls/storage.h"

namespace quorin::core {

struct Signer {
  mls::SecretBytes private_key;  // 32 bytes
  mls::Bytes public_key;         // 32 bytes
  uint16_t scheme = mls::kSignatureSchemeEd25519;
};

// The Ed25519 public key of a 32-byte private key (seed).
Result<mls::Bytes, std::string> ed25519_public_key(mls::ByteView private_key);

// A key pair from a fresh seed drawn from the system random source. Fails
// only when the random source or the derivation fails, with their text.
Result<Signer, std::string> generate_signer();

}  // namespace quorin::core
