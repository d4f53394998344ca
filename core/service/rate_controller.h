// A minimum-interval gate for repeated events, such as loss-triggered
// key-frame requests.
#pragma once

#include <cstdint>
#include <optional>

namespace core::service {

inline constexpr std::uint64_t KEYFRAME_REQUEST_INTERVAL_MS = 250;

class RateController {
 public:
  explicit RateController(std::uint64_t interval_ms) : interval_ms_(interval_ms) {}

  // Grants the event at `now_ms` unless the last granted one is less than the
  // interval ago; a clock that went backwards counts as no time passed.
  bool allow(std::uint64_t now_ms) {
    if (last_event_ms_) {
      const std::uint64_t since =
          now_ms > *last_event_ms_ ? now_ms - *last_event_ms_ : 0;
      if (since < interval_ms_) return false;
    }
    last_event_ms_ = now_ms;
    return true;
  }

  std::optional<std::uint64_t> last_event_ms() const { return last_event_ms_; }
  std::uint64_t interval_ms() const { return interval_ms_; }

 private:
  std::optional<std::uint64_t> last_event_ms_;
  std::uint64_t interval_ms_;
};

}  // namespace core::service
