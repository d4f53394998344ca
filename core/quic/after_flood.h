// When to give the heap back after a flood of handshakes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::quic::detail {

// A flood's handshakes leave the heap in pieces the allocator keeps; as
// they go the free pages can go back to the system. Trimming walks the
// whole heap, so once the handshakes in progress reached the flood level it
// is due, when any ended since the last, at most once every two seconds,
// sooner once half the flood level ended since the last trim, and at once
// when none is left. It is asked at every handshake's first packet, not
// only as handshakes start or end: a trickle after a flood (unanswered
// Initials that fill the places below the Retry threshold for their whole
// time-out) may start and end none for seconds while the flood's ends are
// still owed, and its Retries are what comes. Time is an argument, in
// nanoseconds.
class AfterFlood {
 public:
  explicit AfterFlood(std::size_t flood_level)
      : flood_level_(flood_level > 0 ? flood_level : 1) {}

  // The handshakes in progress number `in_progress` as one more starts.
  void starting(std::size_t in_progress) {
    if (in_progress + 1 >= flood_level_) flooded_ = true;
  }
  // One ended or gave way; its memory is free.
  void ended() { ++freed_; }
  // `in_progress` are going on at `now`: true when the heap should be
  // trimmed now.
  bool trim_due(std::size_t in_progress, std::uint64_t now) {
    if (!flooded_ || freed_ == 0) return false;
    const bool last = in_progress == 0;
    const bool soon = 2 * freed_ >= flood_level_;
    if (!last && trimmed_ &&
        now - trimmed_at_ < (soon ? SOON_GAP_NS : MIN_GAP_NS))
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
