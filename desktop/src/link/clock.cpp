#include "link/clock.h"

#include <time.h>

namespace quorin::link {

Instant UptimeClock::now() const {
#if defined(__APPLE__)
  constexpr clockid_t kClock = CLOCK_UPTIME_RAW;
#else
  constexpr clockid_t kClock = CLOCK_MONOTONIC;
#endif
  timespec ts{};
  // Cannot fail for a clock id the system defines.
  clock_gettime(kClock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace quorin::link
