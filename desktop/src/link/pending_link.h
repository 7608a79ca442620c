// PendingLink: the link this computer has offered and not yet completed or
// cancelled. It owns the HPKE private key; the key is wiped whenever the link
// is released, whichever way that happens (replaced, taken, cancelled, or the
// Linker going away). Move-only, so the key is never copied.
#pragma once

#include "link/clock.h"
#include "mls/bytes.h"

namespace quorin::link {

struct PendingLink {
  mls::SecretBytes private_key;  // X25519, 32 bytes
  mls::Bytes public_key;         // X25519, 32 bytes
  mls::SecretBytes secret;       // 16 random bytes, bound into the approval's associated data
  Instant created;               // when link_begin finished, on the uptime clock

  PendingLink(mls::SecretBytes private_key, mls::Bytes public_key, mls::SecretBytes secret, Instant created)
      : private_key(std::move(private_key)),
        public_key(std::move(public_key)),
        secret(std::move(secret)),
        created(created) {}
  PendingLink(PendingLink&&) noexcept = default;
  PendingLink& operator=(PendingLink&&) noexcept = default;
  PendingLink(const PendingLink&) = delete;
  PendingLink& operator=(const PendingLink&) = delete;
};

// Releases a pending link: the private key's buffer is overwritten with zeros
// (used bytes and spare capacity) before the three buffers are freed.
void drop_pending_link(PendingLink link);

}  // namespace quorin::link
