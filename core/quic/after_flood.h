// When to give the heap back after a flood of handshakes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::quic::detail {

// A flood's handshakes leave the heap in pieces the allocator keeps; once
// they are gone the free pages can go back to the system. Trimming walks
// the whole heap, so it is due at most once every few seconds, and only
// after the handshakes in progress reached the flood level: when none is
// left, or when a few go on (a trickle never leaves none) but have stayed
// at half the flood level or below for a while. Time is an argument, in
// nanoseconds.
class AfterFlood {
 public:
  explicit AfterFlood(std::size_t flood_level)
      : flood_level_(flood_level > 0 ? flood_level : 1) {}

  // The handshakes in progress number `in_progress` as one more starts.
  void starting(std::size_t in_progress) {
    if (in_progress + 1 >= flood_level_) flooded_ = true;
    if (in_progress + 1 > low_level()) low_since_ = NEVER;
  }
  // One ended and `in_progress` are left at `now`: true when the heap
  // should be trimmed now.
  bool trim_due(std::size_t in_progress, std::uint64_t now) {
    if (!flooded_) return false;
    if (in_progress > low_level()) {
      low_since_ = NEVER;
      return false;
    }
    if (low_since_ == NEVER) low_since_ = now;
    if (in_progress > 0 && now - low_since_ < LOW_FOR_NS) return false;
    if (trimmed_ && now - trimmed_at_ < MIN_GAP_NS) return false;
    flooded_ = false;
    trimmed_ = true;
    trimmed_at_ = now;
    return true;
  }

  static constexpr std::uint64_t MIN_GAP_NS = 5'000'000'000;
  // How long a trickle stays low before the heap goes back under it.
  static constexpr std::uint64_t LOW_FOR_NS = 3'000'000'000;

 private:
  static constexpr std::uint64_t NEVER = UINT64_MAX;
  std::size_t low_level() const { return flood_level_ / 2; }

  std::size_t flood_level_;
  bool flooded_ = false;
  bool trimmed_ = false;
  std::uint64_t trimmed_at_ = 0;
  std::uint64_t low_since_ = NEVER;
};

}  // namespace core::quic::detail
