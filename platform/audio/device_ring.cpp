#include "platform/audio/device_ring.h"

#include <algorithm>

namespace platform::audio {

DeviceRing::DeviceRing(std::uint32_t buffer_frames, std::uint32_t rate,
                       std::chrono::nanoseconds margin)
    : buffer_frames_(buffer_frames), rate_(rate), margin_(margin) {}

std::uint32_t DeviceRing::padding() const {
  const std::uint64_t played = played_.load(std::memory_order_acquire);
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  // Behind the device's clock the ring holds nothing to play, and the
  // writer's next frames up to `played` are already too late.
  const auto ahead = static_cast<std::int64_t>(written - played);
  const std::int64_t held = ahead + static_cast<std::int64_t>(
                                       in_play_.load(std::memory_order_relaxed));
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(held, 0, buffer_frames_));
}

void DeviceRing::commit(std::uint32_t frames) {
  written_.store(written_.load(std::memory_order_relaxed) + frames,
                 std::memory_order_release);
}

DeviceRing::Play DeviceRing::play(std::uint32_t frames,
                                  std::uint64_t skipped) {
  const std::uint64_t from = played_.load(std::memory_order_relaxed);
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  const std::uint64_t ready = written > from ? written - from : 0;
  const auto take =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, ready));
  const std::uint64_t advance =
      frames + std::min<std::uint64_t>(skipped, 4ull * buffer_frames_);
  // The whole advance stays counted until the next cycle: the period is
  // read from `from` on, so room for the writer past `from + buffer` would
  // wrap round into the slots being copied out.
  in_play_.store(advance, std::memory_order_relaxed);
  played_.store(from + advance, std::memory_order_release);
  return {from, take};
}

bool DeviceRing::wake_writer(std::uint32_t cycle_frames) const {
  if (cycle_frames == 0) return true;
  const std::uint64_t played = played_.load(std::memory_order_relaxed);
  const std::uint64_t written = written_.load(std::memory_order_acquire);
  const std::uint64_t ready = written > played ? written - played : 0;
  const std::uint64_t held_ns =
      ready / cycle_frames * cycle_frames * 1'000'000'000ull / rate_;
  return held_ns <= static_cast<std::uint64_t>(margin_.count());
}

}  // namespace platform::audio
