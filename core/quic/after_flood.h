// When to give the heap back after a flood of handshakes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::quic::detail {

// A flood's handshakes leave the heap in pieces the allocator keeps; once
// they are all gone the free pages can go back to the system. Trimming
// walks the whole heap, so it is due at most once every few seconds, and
// only after the handshakes in progress reached the flood level. Time is
// an argument, in nanoseconds.
class AfterFlood {
 public:
  explicit AfterFlood(std::size_t flood_level)
      : flood_level_(flood_level > 0 ? flood_level : 1) {}

  // The handshakes in progress number `in_progress` as one more starts.
  void starting(std::size_t in_progress) {
    if (in_progress + 1 >= flood_level_) flooded_ = true;
  }
  // One ended and `in_progress` are left at `now`: true when the heap
  // should be trimmed now.
  bool trim_due(std::size_t in_progress, std::uint64_t now) {
    if (in_progress > 0 || !flooded_) return false;
    if (trimmed_ && now - trimmed_at_ < MIN_GAP_NS) return false;
    flooded_ = false;
    trimmed_ = true;
    trimmed_at_ = now;
    return true;
  }

  static constexpr std::uint64_t MIN_GAP_NS = 5'000'000'000;

 private:
  std::size_t flood_level_;
  bool flooded_ = false;
  bool trimmed_ = false;
  std::uint64_t trimmed_at_ = 0;
};

}  // namespace core::quic::detail
