// KeychainStore: the operating system's store of secrets, reached through a
// narrow interface so that tests and the headless driver can use an
// in-memory store. Items are identified by a service text and an account
// text and hold their data as bytes; a missing item is told apart from every
// other failure.
//
// One store is created at start-up and shared (one handle each) by the device
// registry and the keychain commands. Its methods may be called from any
// thread at once; a store orders concurrent operations itself and takes no
// lock of the application.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mls/bytes.h"

namespace quorin::keychain {

struct KeychainError {
  enum class Kind {
    Missing,    // no item for the service and account
    NoService,  // nothing answers for the store (no Secret Service on the bus)
    Locked,     // the item or the keyring it would go to is locked
    TimedOut,   // the store did not answer in time
    Other,
  };
  Kind kind;
  std::string text;

  bool missing() const { return kind == Kind::Missing; }
  static KeychainError not_found() { return {Kind::Missing, "no item for this account"}; }
  static KeychainError other(std::string t) { return {Kind::Other, std::move(t)}; }
};

template <typename T>
using KeychainResult = Result<T, KeychainError>;

// How an item's data is labelled in the store: the web interface's keys are
// text, database keys raw bytes.
enum class DataKind { Text, Bytes };

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  // The item's data.
  virtual KeychainResult<mls::SecretBytes> read(std::string_view service, std::string_view account) = 0;
  // Creates the item, or replaces the data of the existing one.
  virtual KeychainResult<Unit> write(std::string_view service, std::string_view account, mls::ByteView data,
                                     DataKind kind) = 0;
  // Deletes the item; Missing when there was none.
  virtual KeychainResult<Unit> remove(std::string_view service, std::string_view account) = 0;
};

// One item of the store: (service, account), with text and byte access.
class KeychainEntry {
 public:
  KeychainEntry(std::shared_ptr<KeychainStore> store, std::string service, std::string account)
      : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}

  // The data as text; data that is not UTF-8 is a failure (Other).
  KeychainResult<std::string> get_text() const;
  KeychainResult<Unit> set_text(std::string_view text) const;
  KeychainResult<mls::SecretBytes> get_bytes() const;
  KeychainResult<Unit> set_bytes(mls::ByteView bytes) const;
  KeychainResult<Unit> remove() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::shared_ptr<KeychainStore> store_;
  std::string service_;
  std::string account_;
};

}  // namespace quorin::keychain
