// DeviceRef: one device of one user, the identity unit of the whole core. The
// database records the DeviceRef it belongs to, every member's credential
// carries one, and history entries name their sender by one.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/error.h"

namespace quorin::core {

struct DeviceRef {
  std::string user_id;    // not empty
  std::string device_id;  // not empty

  // The one way in from outside (IPC arguments, database rows, credentials):
  // fails with "user and device ids must not be empty".
  static CoreResult<DeviceRef> make(std::string user_id, std::string device_id);

  // "{user_id}/{device_id}", for messages only.
  std::string display() const { return user_id + "/" + device_id; }
  // {"userId": ..., "deviceId": ...}, keys in this order.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const DeviceRef&, const DeviceRef&) = default;
  friend auto operator<=>(const DeviceRef&, const DeviceRef&) = default;
};

}  // namespace quorin::core
