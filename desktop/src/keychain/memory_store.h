// MemoryKeychainStore: a keychain held in the process, for tests and for the
// headless driver's `--keychain memory`. Its data is wiped when replaced,
// removed or released.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "keychain/keychain_store.h"

namespace quorin::keychain {

class MemoryKeychainStore : public KeychainStore {
 public:
  KeychainResult<mls::SecretBytes> read(std::string_view service, std::string_view account) override;
  KeychainResult<Unit> write(std::string_view service, std::string_view account, mls::ByteView data,
                             DataKind kind) override;
  KeychainResult<Unit> remove(std::string_view service, std::string_view account) override;

  size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;  // service, account
  mutable std::mutex mu_;
  std::map<Key, mls::SecretBytes, std::less<>> items_;  // guarded by mu_
};

}  // namespace quorin::keychain
