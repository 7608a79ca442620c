/*
 * Each operation holds mu_ for its whole duration, so calls from several threads at once are
 * applied one after another. Items live in a map keyed by the pair (service, account), and the
 * DataKind label is not kept.
 */
#include "keychain/memory_store.h"

namespace quorin::keychain {

KeychainResult<mls::SecretBytes> MemoryKeychainStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return Err{KeychainError::not_found()};
  // The result is a copy of the stored SecretBytes, so the item stays in the map.
  return it->second;
}

KeychainResult<Unit> MemoryKeychainStore::write(std::string_view service, std::string_view account,
                                                mls::ByteView data, DataKind) {
  std::lock_guard lock(mu_);
  // Inserts a new item or overwrites an existing one with the same pair.
  items_[Key(service, account)] = mls::SecretBytes(data);
  return Unit{};
}

KeychainResult<Unit> MemoryKeychainStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mu_);
  // An erase count of zero means there was no item, which is reported as Missing, as the store
  // interface requires.
  if (items_.erase(Key(service, account)) == 0) return Err{KeychainError::not_found()};
  return Unit{};
}

size_t MemoryKeychainStore::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace quorin::keychain
