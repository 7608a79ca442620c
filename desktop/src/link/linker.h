// Linker: the link state of the process, shared by the four link_ commands.
// It holds at most one PendingLink. Age decides validity, not a timer: a link
// older than the lifetime stays in its slot, refused, until link_begin,
// link_complete or link_cancel takes it away.
//
// Thread use: every method may run on any worker thread, overlapping the
// others. `mu_` guards `pending_` only and is held just for a take, a replace
// or the formatting of a URL; random draws, key derivation, HPKE open and JSON
// reading run outside it, so a slow open never blocks link_cancel.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/desktop_error.h"
#include "link/clock.h"
#include "link/crypto_provider.h"
#include "link/pending_link.h"

namespace quorin::link {

// How long a pending link can be used after link_begin.
inline constexpr std::chrono::seconds kLinkLifetime{300};

// The HPKE info text of every link approval.
inline constexpr std::string_view kLinkInfo = "quorin/link/v1";

// The approval format version this computer reads.
inline constexpr uint8_t kApprovalVersion = 1;

// What a completed link hands to the web interface.
struct LinkedAccount {
  std::string user_id;
  mls::SecretBytes transfer_key;  // 32 bytes
};

// n bytes from the provider; a failure is InvalidInput "no randomness: {}".
Result<mls::SecretBytes, ipc::DesktopError> link_random(CryptoProvider& crypto, size_t n);

// InvalidInput "a link id is 8 to 64 URL-safe characters" unless the id is 8
// to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
Result<Unit, ipc::DesktopError> check_link_id(std::string_view link_id);

class Linker {
 public:
  Linker(std::chrono::nanoseconds lifetime, std::shared_ptr<CryptoProvider> crypto,
         std::shared_ptr<const MonotonicClock> clock);
  ~Linker();
  Linker(const Linker&) = delete;
  Linker& operator=(const Linker&) = delete;

  // Makes a new pending link, releasing any older one, and returns its public
  // key. On failure the slot is as it was.
  Result<mls::Bytes, ipc::DesktopError> begin();

  // The link code URL of the pending link under `link_id`. LinkExpired when
  // nothing is pending or the pending link is too old (it stays pending).
  Result<std::string, ipc::DesktopError> code_url(std::string_view link_id) const;

  // Takes the pending link, whatever the outcome, and accepts `sealed` only if
  // it opens with the link's key, `link_id` and secret, and names the same
  // link and the same account. The link's key is wiped before this returns.
  Result<LinkedAccount, ipc::DesktopError> complete(std::string_view link_id, std::string_view user_id,
                                                    mls::ByteView sealed);

  // Releases the pending link, if any.
  void cancel();

  // Whether a link (fresh or expired) is in the slot.
  bool has_pending() const;

 private:
  std::optional<PendingLink> take();
  bool expired(const PendingLink& link) const;

  const std::chrono::nanoseconds lifetime_;
  const std::shared_ptr<CryptoProvider> crypto_;
  const std::shared_ptr<const MonotonicClock> clock_;

  mutable std::mutex mu_;
  std::optional<PendingLink> pending_;  // guarded by mu_
};

}  // namespace quorin::link
