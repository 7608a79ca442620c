/*
 * Implements CryptoProvider over the MLS library's crypto functions, turning each library error
 * into the interface's error shape.
 */
#include <openssl/crypto.h>

#include "link/crypto_provider.h"
#include "mls/crypto.h"

namespace quorin::link {
namespace {

class SoftwareCryptoProvider final : public CryptoProvider {
 public:
  Result<mls::SecretBytes, std::string> random_bytes(size_t n) override {
    auto bytes = mls::random_secret(n);
    // Every random failure is reported under the one name NotEnoughRandomness, whatever the
    // library said.
    if (!bytes.ok()) return Err{std::string("NotEnoughRandomness")};
    return std::move(bytes).value();
  }

  Result<HpkeKeyPair, std::string> derive_key_pair(mls::ByteView seed) override {
    auto pair = mls::hpke_derive_key_pair(seed);
    if (!pair.ok()) return Err{pair.error().text()};
    return std::move(pair).value();
  }

  Result<mls::SecretBytes, Unit> open(mls::ByteView kem_output, mls::ByteView ciphertext,
                                      const mls::SecretBytes& private_key, mls::ByteView info,
                                      mls::ByteView aad) override {
    auto plaintext = mls::hpke_open(kem_output, private_key, info, aad, ciphertext);
    if (!plaintext.ok()) return Err{Unit{}};
    // The plaintext holds the transfer key: keep it only in wiping storage.
    mls::SecretBytes out(*plaintext);
    // OPENSSL_cleanse zeroes the library's plaintext buffer in a way the compiler may not optimise
    // away, so only the wiping copy keeps the transfer key.
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    return out;
  }
};

}  // namespace

std::shared_ptr<CryptoProvider> make_software_crypto_provider() {
  return std::make_shared<SoftwareCryptoProvider>();
}

}  // namespace quorin::link
