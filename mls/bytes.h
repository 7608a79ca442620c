// Byte strings of the MLS library. `Bytes` is public data; `SecretBytes` holds
// key material and overwrites itself with zeros whenever its storage is
// released (destruction, reassignment, clear), so no freed block keeps a secret.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mls {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Allocator that wipes a block before giving it back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : data_(n) {}
  explicit SecretBytes(ByteView v) : data_(v.begin(), v.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    // The moved-from block is handed over whole; our old block is wiped by
    // the allocator when the vector releases it.
    data_.swap(o.data_);
    o.clear();
    return *this;
  }
  ~SecretBytes() { clear(); }

  // Wipes the bytes in place as well as on release, so a cleared value is zero
  // even while its capacity is kept.
  void clear() {
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
    data_.clear();
  }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  void resize(std::size_t n) { data_.resize(n); }
  uint8_t& operator[](std::size_t i) { return data_[i]; }
  const uint8_t& operator[](std::size_t i) const { return data_[i]; }
  auto begin() const { return data_.begin(); }
  auto end() const { return data_.end(); }
  ByteView view() const { return {data_.data(), data_.size()}; }
  operator ByteView() const { return view(); }

  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  }

 private:
  std::vector<uint8_t, WipingAllocator<uint8_t>> data_;
};

}  // namespace mls
