// Wall-clock seconds as they travel on the wire, in files and in records.
#pragma once

#include <chrono>
#include <cstdint>

namespace core {

// Returns whole seconds since 1970-01-01 UTC of `t`, or 0 when `t` is before.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// Returns unix_seconds() of the system clock now.
std::uint64_t unix_seconds_now();

}  // namespace core
