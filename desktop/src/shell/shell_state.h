// ShellState: the texts and the unread count the web interface last sent.
// Managed state shared by the shell commands. The two members have their own
// mutexes, never held together: each is taken for one read, write or copy.
#pragma once

#include <cstdint>
#include <mutex>

#include "shell/labels.h"

namespace quorin::shell {

class ShellState {
 public:
  uint32_t unread() const {
    std::lock_guard lock(unread_mutex_);
    return unread_;
  }
  void set_unread(uint32_t n) {
    std::lock_guard lock(unread_mutex_);
    unread_ = n;
  }
  Labels labels() const {
    std::lock_guard lock(labels_mutex_);
    return labels_;
  }
  void set_labels(Labels l) {
    std::lock_guard lock(labels_mutex_);
    labels_ = std::move(l);
  }

 private:
  mutable std::mutex unread_mutex_;
  uint32_t unread_ = 0;  // guarded by unread_mutex_
  mutable std::mutex labels_mutex_;
  Labels labels_;  // guarded by labels_mutex_
};

}  // namespace quorin::shell
