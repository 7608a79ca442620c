// What making and merging a commit give back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/device_ref.h"
#include "mls/bytes.h"

namespace quorin::core {

// A commit to send to the service and, when it adds devices, their Welcome.
// Both are encoded MLSMessages.
struct CommitBundle {
  mls::Bytes commit;
  std::optional<mls::Bytes> welcome;  // present exactly when the commit adds someone
};

// What a merged commit did.
struct CommitSummary {
  DeviceRef sender;              // the committer
  std::vector<DeviceRef> added;  // one per Add proposal, in proposal order
  // One per Remove proposal whose leaf was occupied before the merge, in
  // proposal order.
  std::vector<DeviceRef> removed;
  mls::Bytes change;   // the commit's change; may be empty
  uint64_t epoch = 0;  // the group's epoch after the merge
};

}  // namespace quorin::core
