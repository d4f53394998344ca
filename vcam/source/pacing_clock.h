// The clock and waitable timer that pace a stream's samples: the monotonic
// clock and a timerfd here, a fake in tests.
#pragma once

#include <cstdint>
#include <memory>

namespace vantorelix::winmf {

// A one-shot timer that several threads may wait on at once.
class PacingTimer {
 public:
  virtual ~PacingTimer() = default;
  // Arms the timer to fire once `due_us` microseconds from now; false when
  // it cannot be set.
  virtual bool SetRelative(std::int64_t due_us) = 0;
  // Waits until the timer fires, at most `max_ms` milliseconds.
  virtual void Wait(std::uint32_t max_ms) = 0;
};

class PacingClock {
 public:
  virtual ~PacingClock() = default;
  // Nanoseconds of the monotonic clock.
  virtual std::int64_t NowNs() = 0;
  // The system time in 100-ns units, as samples and start positions carry.
  virtual std::int64_t SystemTime100ns() = 0;
  // A new timer, or null when the system refuses one.
  virtual std::shared_ptr<PacingTimer> CreateTimer() = 0;
  virtual void SleepUs(std::int64_t us) = 0;
};

// CLOCK_MONOTONIC, timerfd timers and clock_nanosleep; shared by all
// streams.
std::shared_ptr<PacingClock> MonotonicPacingClock();

}  // namespace vantorelix::winmf
