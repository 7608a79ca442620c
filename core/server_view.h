// What the service says about a chat's group, checked when rejoining it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/device_ref.h"

namespace quorin::core {

struct ServerView {
  uint64_t epoch = 0;              // the epoch at which the service holds the group
  std::vector<DeviceRef> members;  // in the caller's order
};

}  // namespace quorin::core
