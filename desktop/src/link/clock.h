// The clock that measures how old a pending link is. It counts time the
// computer is awake only: a link made before a suspend must not expire while
// the lid is closed, and changing the wall clock must not revive or kill it.
// Tests set the time by hand, so the lifetime's edges need no waiting.
#pragma once

#include <atomic>
#include <chrono>

namespace quorin::link {

// A point on a monotonic clock: time since the clock's own origin.
using Instant = std::chrono::nanoseconds;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // The current instant; never goes back. Safe to call from any thread.
  virtual Instant now() const = 0;
};

// The system's uptime clock: CLOCK_MONOTONIC on Linux, CLOCK_UPTIME_RAW on
// macOS; neither advances while the computer sleeps.
class UptimeClock final : public MonotonicClock {
 public:
  Instant now() const override;
};

// A clock that moves only when told to.
class ManualClock final : public MonotonicClock {
 public:
  Instant now() const override { return Instant(now_.load()); }
  void advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<Instant::rep> now_{0};
};

}  // namespace quorin::link
