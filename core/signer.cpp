/*
 * Derives Ed25519 public keys from 32-byte seeds through OpenSSL and makes a Signer from a fresh
 * system-random seed, filling the seed before deriving its public key.
 */
#include "core/signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "core/random.h"

namespace quorin::core {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Reports the oldest queued OpenSSL error after the caller's text and clears the queue, so later
// calls start clean; with none queued only `what` is returned.
std::string openssl_text(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

Result<mls::Bytes, std::string> ed25519_public_key(mls::ByteView private_key) {
  if (private_key.size() != 32) return Err{std::string("an Ed25519 private key is 32 bytes")};
  // OpenSSL keeps its copy of the seed in secure memory and wipes it on free.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return Err{openssl_text("cannot load the Ed25519 key")};
  mls::Bytes pub(32);
  size_t len = pub.size();
  // len comes back as the number of bytes written, and anything but 32 counts as failure.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != 32)
    return Err{openssl_text("cannot derive the Ed25519 public key")};
  return pub;
}

Result<Signer, std::string> generate_signer() {
  Signer s;
  s.private_key = mls::SecretBytes(32);
  QTRY(system_random({s.private_key.data(), s.private_key.size()}));
  s.public_key = QTRY(ed25519_public_key(s.private_key.view()));
  return s;
}

}  // namespace quorin::core
