// The session status the UI polls, and the trust-store save that follows
// every change of the persisted record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/common/expected.h"
#include "core/service/core_state.h"
#include "core/service/frame_io.h"

namespace core::service {

// One poll's view of the session; field order is the bridge's. Frame
// counters, measured rate, audio level and (when non-zero) bitrate come
// from the process's frame counters, the rest from the session block.
struct SessionStatusSnapshot {
  std::string status;
  std::string transport;
  std::optional<std::uint16_t> receiver_port;  // absent while stopped
  bool virtual_camera_active = false;
  bool virtual_mic_active = false;
  bool ai_noise_cancellation = false;
  std::uint8_t active_camera_slot = 0;
  std::uint8_t secondary_camera_slot = 1;
  std::string layout_mode;
  std::optional<std::uint8_t> audio_source_slot;
  std::uint32_t reserved_stat = 0;
  std::string active_lens;
  std::string resolution_label;
  std::uint8_t fps_target = 0;
  float measured_fps = 0;
  std::uint64_t video_frames_received = 0;
  std::uint64_t video_frames_sent = 0;
  float audio_level = 0;  // 0..1
  std::uint64_t audio_frames_received = 0;
  bool privacy_shutter = false;
  bool oled_battery_saver = false;
  bool mirror_horizontal = false;
  float rtt_ms = 0;
  float latency_ms = 0;
  std::uint32_t bitrate_kbps = 0;
  float frame_loss_percent = 0;
  std::uint32_t trusted_device_count = 0;

  bool operator==(const SessionStatusSnapshot&) const = default;
};

// Returns the snapshot of `session` combined with the counters of `io`,
// each counter read on its own. No lock.
SessionStatusSnapshot make_session_snapshot(const SessionState& session,
                                            const FrameIo& io);

// Copies the session under its read lock, then reads frame_io(). Fails with
// "session lock poisoned".
[[nodiscard]] Expected<SessionStatusSnapshot, std::string> get_session_status(
    const std::shared_ptr<CoreState>& core);
// The same on the process's core; fails with core_state()'s text.
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
get_session_status();

// Saves the persisted record to the core's store path under the
// persisted-state read lock. Does nothing without a path or with a poisoned
// lock; a failed save is dropped, since the record in memory stays right and
// the next save writes it.
void persist_trust_store(const CoreState& core);

}  // namespace core::service
