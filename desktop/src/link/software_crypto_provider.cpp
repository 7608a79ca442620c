#include <openssl/rand.h>

#include "link/crypto_provider.h"

namespace quorin::link {
namespace {

class SoftwareCryptoProvider final : public CryptoProvider {
 public:
  Result<mls::SecretBytes, std::string> random_bytes(size_t n) override {
    mls::SecretBytes out(n);
    // The private DRBG is seeded from the operating system when first used and
    // is safe to share between threads.
    if (n > 0 && RAND_priv_bytes(out.data(), static_cast<int>(n)) != 1)
      return Err{std::string("NotEnoughRandomness")};
    return out;
  }

  Result<HpkeKeyPair, std::string> derive_key_pair(mls::ByteView seed) override {
    return Err{std::string("Unsupported")};
  }

  Result<mls::SecretBytes, Unit> open(mls::ByteView kem_output, mls::ByteView ciphertext,
                                      const mls::SecretBytes& private_key, mls::ByteView info,
                                      mls::ByteView aad) override {
    return Err{Unit{}};
  }
};

}  // namespace

std::shared_ptr<CryptoProvider> make_software_crypto_provider() {
  return std::make_shared<SoftwareCryptoProvider>();
}

}  // namespace quorin::link
