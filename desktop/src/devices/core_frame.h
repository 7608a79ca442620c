// The frame shared by the core_ commands on an open device: run one
// device-core operation under the registry's lock (with_open_device), then
// write its result once the lock is released.
#pragma once

#include <optional>
#include <type_traits>
#include <vector>

#include "devices/registry.h"
#include "ipc/args.h"

namespace quorin::bridge {

// `op(client)` returns a CoreResult<T>; `write(T&)` makes the answer's JSON
// text from its value.
template <typename Op, typename Write>
ipc::Outcome on_device(DeviceRegistry& reg, std::string_view name, Op&& op, Write&& write) {
  using T = typename std::invoke_result_t<Op&, core::Client&>::value_type;
  std::optional<T> value;
  auto done = with_open_device(reg, name, [&](core::Client& client) -> ipc::Outcome {
    auto r = op(client);
    if (!r.ok()) return Err{ipc::Rejection(std::move(r).error())};
    value.emplace(std::move(r).value());
    return std::string();
  });
  if (!done.ok()) return done;
  return write(*value);
}

// The answer of an operation that gives nothing back.
inline std::string write_null(const Unit&) { return ipc::null_answer(); }

// Every device of a device-list argument through DeviceRef::make, in order:
// the first empty id fails with "user and device ids must not be empty".
inline core::CoreResult<std::vector<core::DeviceRef>> checked_devices(std::vector<ipc::DeviceRefArg> list) {
  std::vector<core::DeviceRef> out;
  out.reserve(list.size());
  for (auto& d : list) out.push_back(QTRY(core::DeviceRef::make(std::move(d.user_id), std::move(d.device_id))));
  return out;
}

}  // namespace quorin::bridge
