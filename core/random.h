// The system random source (getrandom), for key material that must not come
// from a user-space generator: seeds of signing keys and database keys.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace quorin::core {

// Fills `out` from the system random source, asking for at most 256 bytes at
// a time. On failure the buffer is wiped and the system's description of the
// failure is returned.
Result<Unit, std::string> system_random(std::span<uint8_t> out);

}  // namespace quorin::core
