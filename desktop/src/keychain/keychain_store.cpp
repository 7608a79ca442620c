/*
 * KeychainEntry methods forward to the shared store with the entry's service and account. The text
 * accessors add a UTF-8 check when reading and label writes as DataKind::Text, while the byte
 * accessors pass the data through and label writes as DataKind::Bytes.
 */
#include "keychain/keychain_store.h"

#include "core/error.h"

namespace quorin::keychain {

KeychainResult<std::string> KeychainEntry::get_text() const {
  auto data = QTRY(store_->read(service_, account_));
  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  auto text = core::utf8_text(view);
  // The store's read succeeded, but its bytes cannot be returned as text, so this is reported as
  // an Other failure rather than as Missing.
  if (!text.ok()) return Err{KeychainError::other("the stored data is not valid UTF-8")};
  return std::move(text).value();
}

KeychainResult<Unit> KeychainEntry::set_text(std::string_view text) const {
  return store_->write(service_, account_, mls::as_bytes(text), DataKind::Text);
}

KeychainResult<mls::SecretBytes> KeychainEntry::get_bytes() const { return store_->read(service_, account_); }

KeychainResult<Unit> KeychainEntry::set_bytes(mls::ByteView bytes) const {
  return store_->write(service_, account_, bytes, DataKind::Bytes);
}

KeychainResult<Unit> KeychainEntry::remove() const { return store_->remove(service_, account_); }

}  // namespace quorin::keychain
