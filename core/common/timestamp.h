// Monotonic time for protocol cores: time is an argument, never read inside.
#pragma once

#include <chrono>

namespace core {

using Clock = std::chrono::steady_clock;
// A steady-clock point; Timestamp::max() means "no deadline".
using Timestamp = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

inline Timestamp now() { return Clock::now(); }

}  // namespace core
