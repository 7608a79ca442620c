// ProcessOutcome: what processing one incoming group message gave. The
// variant order is fixed: application, commit, removed, proposal, own.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/device_ref.h"
#include "mls/bytes.h"

namespace quorin::core {

struct ProcessOutcome {
  struct Application {
    DeviceRef sender;
    mls::Bytes sender_signature_key;  // from the sender's leaf
    mls::Bytes plaintext;
  };
  // Another member's commit, or this device's own pending one; merged.
  struct Commit {
    DeviceRef sender;
    std::vector<DeviceRef> added;
    std::vector<DeviceRef> removed;
    mls::Bytes change;   // the commit's authenticated data, byte for byte
    uint64_t epoch = 0;  // after the merge
  };
  // A commit that removed this device; merged, the group is now inactive.
  struct Removed {
    DeviceRef sender;
  };
  // A proposal, stored for a later commit.
  struct Proposal {
    DeviceRef sender;
  };
  // This device's own message, handed back by the service.
  struct Own {};

  std::variant<Application, Commit, Removed, Proposal, Own> value;

  // "application", "commit", "removed", "proposal" or "own".
  std::string_view kind_text() const;
};

}  // namespace quorin::core
