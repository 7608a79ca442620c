/*
 * Builds DeviceRef values only when both ids are non-empty, and turns them into ordered JSON.
 */
#include "core/device_ref.h"

namespace quorin::core {

CoreResult<DeviceRef> DeviceRef::make(std::string user_id, std::string device_id) {
  if (user_id.empty() || device_id.empty())
    return Err{CoreError::invalid_input("user and device ids must not be empty")};
  return DeviceRef{std::move(user_id), std::move(device_id)};
}

nlohmann::ordered_json DeviceRef::to_json() const {
  // ordered_json keeps insertion order, so "userId" is written before "deviceId".
  nlohmann::ordered_json j;
  j["userId"] = user_id;
  j["deviceId"] = device_id;
  return j;
}

}  // namespace quorin::core
