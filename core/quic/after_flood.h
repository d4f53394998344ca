// When to give the heap back after a flood of handshakes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::quic::detail {

// A flood's handshakes leave the heap in pieces the allocator keeps; as
// they go the free pages can go back to the system. Trimming walks the
// whole heap, so once the handshakes in progress reached the flood level it
// is due at most once every two seconds as handshakes start or end, sooner
// once half the flood level ended since the last trim, and once more when
// none is left. A trickle after a flood (unanswered Initials, a few a
// second, keep dozens going for their whole time-out) never leaves none:
// the heap goes back while the flood's handshakes end, not once all are
// gone. Time is an argument, in nanoseconds.
class AfterFlood {
 public:
  explicit AfterFlood(std::size_t flood_level)
      : flood_level_(flood_level > 0 ? flood_level : 1) {}

  // The handshakes in progress number `in_progress` as one more starts.
  void starting(std::size_t in_progress) {
    if (in_progress + 1 >= flood_level_) flooded_ = true;
  }
  // One ended; its memory is free.
  void ended() { ++freed_; }
  // `in_progress` are going on at `now`, as one starts or ends: true when
  // the heap should be trimmed now.
  bool trim_due(std::size_t in_progress, std::uint64_t now) {
    if (!flooded_) return false;
    const bool last = in_progress == 0;
    const bool soon = last || 2 * freed_ >= flood_level_;
    if (trimmed_ && now - trimmed_at_ < (soon ? SOON_GAP_NS : MIN_GAP_NS))
      return false;
    if (last) flooded_ = false;
    trimmed_ = true;
    trimmed_at_ = now;
    freed_ = 0;
    return true;
  }

  static constexpr std::uint64_t MIN_GAP_NS = 2'000'000'000;
  // A flood's last handshakes end close together, the heap given back
  // while they do.
  static constexpr std::uint64_t SOON_GAP_NS = 250'000'000;

 private:
  std::size_t flood_level_;
  bool flooded_ = false;
  bool trimmed_ = false;
  std::uint64_t trimmed_at_ = 0;
  std::size_t freed_ = 0;  // handshakes ended since the last trim
};

}  // namespace core::quic::detail
