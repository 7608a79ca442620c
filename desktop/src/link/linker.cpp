/*
 * Runs the computer's side of linking over one pending slot: begin draws a seed and a secret,
 * derives an HPKE key pair and parks it; code_url publishes the public key and secret; complete
 * takes the slot, checks its age and verifies the phone's sealed approval against it. Every
 * release goes through take under mu_ and then drop_pending_link outside it, so a link is taken by
 * at most one caller.
 */
#include "link/linker.h"

#include <algorithm>

#include <fmt/format.h>

#include "ipc/base64url.h"
#include "link/approval.h"
#include "mls/update_path.h"

namespace quorin::link {
namespace {

using ipc::DesktopError;

// The seed feeds DeriveKeyPair, the secret becomes 22 base64url characters in the URL, and 32 is
// the only transfer key length verify accepts.
constexpr size_t kSeedSize = 32;
constexpr size_t kSecretSize = 16;
constexpr size_t kTransferKeySize = 32;

bool url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Checks a sealed approval against the link it was taken from, in the order
// the reasons are answered: the first failing check is the answer.
Result<LinkedAccount, DesktopError> verify(CryptoProvider& crypto, const PendingLink& link,
                                           std::string_view link_id, std::string_view user_id,
                                           mls::ByteView sealed) {
  // Read strictly (shortest length prefixes, nothing left over), so one
  // approval has exactly one encoding.
  auto read = mls::decode<mls::HPKECiphertext>(sealed);
  if (!read.ok()) return Err{DesktopError::link_rejected("not a sealed approval")};

  // The link id and the secret are bound in as associated data, so an approval
  // for another link, or from someone who saw only the public key, cannot open.
  mls::SecretBytes aad(mls::as_bytes(link_id));
  // Worked example: link id "aaaaaaaa" and a 16-byte secret give a 24-byte aad, the id's 8 bytes
  // first and the secret after them; the phone must build the same bytes in the same order.
  aad.resize(link_id.size() + link.secret.size());
  std::copy(link.secret.begin(), link.secret.end(), aad.data() + link_id.size());
  auto plaintext = crypto.open(read->kem_output, read->ciphertext, link.private_key, mls::as_bytes(kLinkInfo), aad);
  if (!plaintext.ok()) return Err{DesktopError::link_rejected("sealed to another key or link")};

  auto approval = read_approval(
      std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
  if (!approval.ok()) return Err{DesktopError::link_rejected("unreadable approval")};
  if (approval->v != kApprovalVersion) return Err{DesktopError::link_rejected(fmt::format("version {}", approval->v))};
  if (approval->link_id != link_id) return Err{DesktopError::link_rejected("approval is for another link")};
  if (approval->user_id != user_id)
    return Err{DesktopError::link_rejected("the server's account is not the one the phone approved")};
  if (approval->transfer_key.size() != kTransferKeySize)
    return Err{DesktopError::link_rejected("the transfer key has the wrong length")};
  return LinkedAccount{std::move(approval->user_id), std::move(approval->transfer_key)};
}

}  // namespace

Result<mls::SecretBytes, DesktopError> link_random(CryptoProvider& crypto, size_t n) {
  auto bytes = crypto.random_bytes(n);
  if (!bytes.ok()) return Err{DesktopError::invalid_input(fmt::format("no randomness: {}", bytes.error()))};
  return std::move(bytes).value();
}

Result<Unit, DesktopError> check_link_id(std::string_view link_id) {
  // Length counts bytes, so a non-ASCII character fails on both its UTF-8 bytes; bounds are
  // inclusive, 8 and 64 pass, 7 and 65 do not.
  if (link_id.size() < 8 || link_id.size() > 64 || !std::all_of(link_id.begin(), link_id.end(), url_safe))
    return Err{DesktopError::invalid_input("a link id is 8 to 64 URL-safe characters")};
  return Unit{};
}

Linker::Linker(std::chrono::nanoseconds lifetime, std::shared_ptr<CryptoProvider> crypto,
               std::shared_ptr<const MonotonicClock> clock)
    : lifetime_(lifetime), crypto_(std::move(crypto)), clock_(std::move(clock)) {}

Linker::~Linker() {
  if (auto link = take()) drop_pending_link(std::move(*link));
}

std::optional<PendingLink> Linker::take() {
  std::lock_guard lock(mu_);
  // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
  // makes has_pending false and lets a concurrent caller find nothing to take.
  std::optional<PendingLink> link = std::move(pending_);
  pending_.reset();
  return link;
}

// Strictly greater: with a 300-second lifetime a link aged exactly 300 s is still valid and one
// aged 301 s is not.
bool Linker::expired(const PendingLink& link) const { return clock_->now() - link.created > lifetime_; }

Result<mls::Bytes, DesktopError> Linker::begin() {
  // Seed then secret; if either draw or the derivation fails, begin returns before touching the
  // slot, so the existing pending link stays usable.
  mls::SecretBytes seed = QTRY(link_random(*crypto_, kSeedSize));
  mls::SecretBytes secret = QTRY(link_random(*crypto_, kSecretSize));
  auto pair = crypto_->derive_key_pair(seed);
  if (!pair.ok()) return Err{DesktopError::invalid_input(fmt::format("key generation: {}", pair.error()))};
  seed.clear();
  mls::Bytes public_key = pair->public_key;
  PendingLink fresh(std::move(pair->private_key), std::move(pair->public_key), std::move(secret), clock_->now());

  std::optional<PendingLink> older;
  {
    std::lock_guard lock(mu_);
    older = std::move(pending_);
    pending_.emplace(std::move(fresh));
  }
  if (older) drop_pending_link(std::move(*older));
  return public_key;
}

Result<std::string, DesktopError> Linker::code_url(std::string_view link_id) const {
  // The id is checked before the lock, so a bad id is answered even with nothing pending; the URL
  // is then built under the lock from the slot's current key and secret.
  QTRY(check_link_id(link_id));
  std::lock_guard lock(mu_);
  if (!pending_ || expired(*pending_)) return Err{DesktopError::link_expired()};
  // The 32-byte public key becomes 43 base64url characters and the 16-byte secret 22.
  return fmt::format("quorin://link?v={}&id={}&k={}&s={}", 1, link_id, ipc::b64url_encode(pending_->public_key),
                     ipc::b64url_encode(pending_->secret));
}

Result<LinkedAccount, DesktopError> Linker::complete(std::string_view link_id, std::string_view user_id,
                                                     mls::ByteView sealed) {
  // Taking first, under the lock, means only one of several overlapping completions gets the link;
  // the others find the slot empty and answer LinkExpired.
  std::optional<PendingLink> link = take();
  if (!link) return Err{DesktopError::link_expired()};
  Result<LinkedAccount, DesktopError> outcome =
      expired(*link) ? Result<LinkedAccount, DesktopError>(Err{DesktopError::link_expired()})
                     : verify(*crypto_, *link, link_id, user_id, sealed);
  // One approval per link: whatever the outcome, the key is gone before the
  // answer, and a further attempt needs a new link_begin.
  drop_pending_link(std::move(*link));
  return outcome;
}

void Linker::cancel() {
  if (auto link = take()) drop_pending_link(std::move(*link));
}

bool Linker::has_pending() const {
  std::lock_guard lock(mu_);
  return pending_.has_value();
}

}  // namespace quorin::link
