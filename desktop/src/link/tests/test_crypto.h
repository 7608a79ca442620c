// A crypto provider for tests: the library's own, with faults on request and
// a gate that can hold an open half-way, to show what runs outside the lock.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "link/crypto_provider.h"

namespace quorin::link {

class TestCrypto final : public CryptoProvider {
 public:
  // The random draw with this number (1 = the first) fails; 0 = none.
  std::atomic<int> fail_random_draw{0};
  std::atomic<bool> fail_derive{false};

  // While set, open() announces itself on `open_entered` and waits for
  // `open_release` before it does any work.
  std::optional<std::promise<void>> open_entered;
  std::optional<std::shared_future<void>> open_release;

  Result<mls::SecretBytes, std::string> random_bytes(size_t n) override {
    if (++draws_ == fail_random_draw) return Err{std::string("NotEnoughRandomness")};
    return real_->random_bytes(n);
  }
  Result<HpkeKeyPair, std::string> derive_key_pair(mls::ByteView seed) override {
    if (fail_derive) return Err{std::string("KeyDerivationFailed")};
    return real_->derive_key_pair(seed);
  }
  Result<mls::SecretBytes, Unit> open(mls::ByteView kem_output, mls::ByteView ciphertext,
                                      const mls::SecretBytes& private_key, mls::ByteView info,
                                      mls::ByteView aad) override {
    if (open_release) {
      open_entered->set_value();
      open_release->wait();
    }
    return real_->open(kem_output, ciphertext, private_key, info, aad);
  }

 private:
  std::shared_ptr<CryptoProvider> real_ = make_software_crypto_provider();
  std::atomic<int> draws_{0};
};

}  // namespace quorin::link
