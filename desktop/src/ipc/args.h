// Reading a command's arguments from its JSON object, by key. Each reader fails
// with the plain-text argument error
//   "invalid args `{key}` for command `{command}`: {detail}"
// which reaches the web side as a JSON string, not as a DesktopError object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "ipc/json_body.h"
#include "mls/bytes.h"

namespace quorin::ipc {

// The argument body of a request: a JSON object (normally) or raw bytes.
using Body = std::variant<JsonBody, mls::Bytes>;

struct ArgError {
  std::string text;
};

// A device as read from JSON, before DeviceRef::make checks it.
struct DeviceRefArg {
  std::string user_id;
  std::string device_id;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map": the value found, in argument errors.
std::string describe_json_value(const nlohmann::ordered_json& v);

class Args {
 public:
  Args(std::string_view command, const Body& body) : command_(command), body_(body) {}

  Result<std::string, ArgError> text(std::string_view key) const;
  Result<mls::Bytes, ArgError> bytes(std::string_view key) const;  // b64_arg
  Result<uint32_t, ArgError> u32(std::string_view key) const;
  Result<uint64_t, ArgError> u64(std::string_view key) const;
  Result<int64_t, ArgError> i64(std::string_view key) const;
  Result<bool, ArgError> boolean(std::string_view key) const;
  // Absent or null reads as nullopt.
  Result<std::optional<std::string>, ArgError> opt_text(std::string_view key) const;
  Result<std::optional<mls::Bytes>, ArgError> opt_bytes(std::string_view key) const;
  Result<std::optional<uint32_t>, ArgError> opt_u32(std::string_view key) const;
  Result<std::optional<uint64_t>, ArgError> opt_u64(std::string_view key) const;
  Result<std::optional<int64_t>, ArgError> opt_i64(std::string_view key) const;
  // A JSON array of base64url texts.
  Result<std::vector<mls::Bytes>, ArgError> byte_list(std::string_view key) const;
  // A JSON array of {"userId","deviceId"} objects or [userId, deviceId] pairs.
  Result<std::vector<DeviceRefArg>, ArgError> device_list(std::string_view key) const;
  // One device, read like an element of a device list.
  Result<DeviceRefArg, ArgError> device(std::string_view key) const;
  // The raw JSON value under `key` for a command's own reader; `fail` builds
  // that reader's error from its detail.
  Result<const nlohmann::ordered_json*, ArgError> value(std::string_view key) const;
  ArgError fail(std::string_view key, std::string_view detail) const;

  std::string_view command() const { return command_; }
  const Body& body() const { return body_; }

 private:
  // The member under `key`; nullptr when absent and `optional`.
  Result<const nlohmann::ordered_json*, ArgError> find(std::string_view key, bool optional) const;
  std::string_view command_;
  const Body& body_;
};

// Reads a DeviceRef from a JSON value with the rules of a device list element;
// `pointer` locates the value in `body` (to find repeated members). Fails with
// the detail text.
Result<DeviceRefArg, std::string> read_device_ref(const JsonBody& body, const nlohmann::ordered_json& v,
                                                  const std::string& pointer);

}  // namespace quorin::ipc
