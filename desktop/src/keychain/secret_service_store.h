// SecretServiceStore: the keychain on Linux, the freedesktop Secret Service
// (gnome-keyring, KWallet) over the session bus, through libsecret.
//
// Items are generic items with the attributes "service" and "account"; text
// data is stored as text/plain, bytes as application/octet-stream.
//
// Every call is asynchronous underneath, with a cancellable and a deadline of
// our own: with a locked keyring libsecret may wait for ever on an unlock
// prompt nobody answers, and its simple lookup answers "no item" for an item
// in a locked keyring. So the store never asks to unlock anything: it searches
// locked and unlocked items alike and reports a locked one as locked. Failures
// that get a text of their own: no Secret Service on the bus, the keyring is
// locked, no answer in time.
//
// The calls run on one thread of the store's own, which owns a GLib main
// context and the connection to the service; callers on any thread hand it
// their operation and wait for the answer. Operations run one after another;
// each one's deadline counts from when it was asked for.
#pragma once

#include <chrono>
#include <memory>

#include "keychain/keychain_store.h"

namespace quorin::keychain {

class SecretServiceStore : public KeychainStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // `timeout` bounds each whole operation (read, write or remove).
  explicit SecretServiceStore(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits for the operation under way, if any, and stops the thread.
  ~SecretServiceStore() override;

  KeychainResult<mls::SecretBytes> read(std::string_view service, std::string_view account) override;
  KeychainResult<Unit> write(std::string_view service, std::string_view account, mls::ByteView data,
                             DataKind kind) override;
  KeychainResult<Unit> remove(std::string_view service, std::string_view account) override;

 private:
  class Worker;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Worker> worker_;
};

// The failure texts, for callers and tests that tell them apart.
inline constexpr std::string_view kNoSecretServiceText = "no Secret Service is running on the session bus";
inline constexpr std::string_view kLockedText = "the keyring is locked";
// "the Secret Service did not answer within {} ms"
std::string timed_out_text(std::chrono::milliseconds timeout);

}  // namespace quorin::keychain
