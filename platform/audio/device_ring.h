// The positions of an emulated shared-mode device buffer: a render thread
// writes frames, the sound server's cycles play them. The device keeps its
// own clock: each cycle plays a whole period, from the ring or as silence,
// and cycles the server ran without this stream count as played too, so
// frames written late for a slot already past are dropped instead of
// delaying everything after them. It also says after which cycles the
// writer must be woken: not while the ring still holds whole periods that
// last longer than a margin, so a short graph period does not wake it every
// time.
//
// Pure state, no I/O. One writer thread (padding, write_position, commit)
// and one device thread (play, wake_writer) at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::audio {

class DeviceRing {
 public:
  // `buffer_frames` > 0; `rate` frames per second > 0.
  DeviceRing(std::uint32_t buffer_frames, std::uint32_t rate,
             std::chrono::nanoseconds margin);
  DeviceRing(const DeviceRing&) = delete;
  DeviceRing& operator=(const DeviceRing&) = delete;

  std::uint32_t buffer_frames() const { return buffer_frames_; }

  // Writer: the frames written from the start of the period in play on;
  // 0..buffer_frames. Room for buffer_frames - padding more, which never
  // reaches the slots the device is copying out.
  std::uint32_t padding() const;
  // Writer: the position of the next frame written.
  std::uint64_t write_position() const {
    return written_.load(std::memory_order_relaxed);
  }
  // Writer: publishes `frames` written from write_position() on.
  void commit(std::uint32_t frames);

  // Device: one cycle of `frames`, after `skipped` frames that the server
  // played without this stream (counted up to four buffers, which the
  // writer catches up with in a few wake-ups). Plays `take` frames written
  // from position `from` on; silence for the rest.
  struct Play {
    std::uint64_t from = 0;
    std::uint32_t take = 0;
  };
  Play play(std::uint32_t frames, std::uint64_t skipped);

  // Device, right after play(), with cycles of `cycle_frames`: whether to
  // wake the writer now, that is when the whole periods the ring still holds
  // last no longer than the margin.
  bool wake_writer(std::uint32_t cycle_frames) const;

 private:
  const std::uint32_t buffer_frames_;
  const std::uint32_t rate_;
  const std::chrono::nanoseconds margin_;
  std::atomic<std::uint64_t> written_{0};  // by the writer
  // By the device: the position after the last period handed out, and how
  // far back that period starts (its length and the frames skipped after
  // it); it is still playing.
  std::atomic<std::uint64_t> played_{0};
  std::atomic<std::uint64_t> in_play_{0};
};

}  // namespace platform::audio
