// PendingUpdate: the slot of a downloaded update waiting to be installed.
// The update task is its only writer and `shell_install_update` its only
// taker; each holds the mutex for one exchange of the content, never while
// downloading, installing or sending an event.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "mls/bytes.h"

namespace quorin::shell {

// The updater's description of a release.
struct ReleaseInfo {
  std::string version;
  std::string url;
  std::string signature;  // standard Base64 of the Ed25519 signature
  std::string notes;
};

struct DownloadedUpdate {
  ReleaseInfo release;
  mls::Bytes bytes;  // the whole package
};

class PendingUpdate {
 public:
  // Replaces any content (the old one is released).
  void store(DownloadedUpdate u) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(u);
  }
  // Takes the content out; the slot is empty afterwards.
  std::optional<DownloadedUpdate> take() {
    std::lock_guard lock(mutex_);
    std::optional<DownloadedUpdate> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !slot_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<DownloadedUpdate> slot_;  // guarded by mutex_
};

}  // namespace quorin::shell
