/*
 * Turns system-clock points into whole Unix seconds, holding times before the epoch at 0 so the
 * unsigned result never wraps.
 */
#include "core/common/unix_clock.h"

namespace core {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch())
          .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_seconds_now() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace core
