/*
 * Merges a copied session block with the live frame counters into one status value, and writes the
 * trust record to disk. The overload without arguments resolves the process's core and forwards to
 * the one taking a core, which ends in make_session_snapshot. The result is not one atomic
 * picture, since the counters may move on after the session was copied.
 */
#include "core/service/session_status.h"

#include <atomic>

namespace core::service {

SessionStatusSnapshot make_session_snapshot(const SessionState& s,
                                            const FrameIo& io) {
  constexpr auto relaxed = std::memory_order_relaxed;
  SessionStatusSnapshot out;
  out.status = s.status;
  out.transport = s.transport;
  out.receiver_port = s.receiver_port;
  out.virtual_camera_active = s.virtual_camera_active;
  out.virtual_mic_active = s.virtual_mic_active;
  out.ai_noise_cancellation = s.ai_noise_cancellation;
  out.active_camera_slot = s.active_camera_slot;
  out.secondary_camera_slot = s.secondary_camera_slot;
  out.layout_mode = s.layout_mode;
  out.audio_source_slot = s.audio_source_slot;
  out.reserved_stat = s.reserved_stat;
  out.active_lens = s.active_lens;
  out.resolution_label = s.resolution_label;
  out.fps_target = s.fps_target;
  // The counter holds tenths of a frame per second, so 297 becomes 29.7.
  out.measured_fps =
      static_cast<float>(io.measured_fps_x10.load(relaxed)) / 10.0f;
  out.video_frames_received = io.video_frames_received.load(relaxed);
  out.video_frames_sent = io.video_frames_sent.load(relaxed);
  // Stored in thousandths: 250 becomes 0.25.
  out.audio_level = static_cast<float>(io.audio_level.load(relaxed)) / 1000.0f;
  out.audio_frames_received = io.audio_frames_received.load(relaxed);
  out.privacy_shutter = s.privacy_shutter;
  out.oled_battery_saver = s.oled_battery_saver;
  out.mirror_horizontal = s.mirror_horizontal;
  out.rtt_ms = s.rtt_ms;
  out.latency_ms = s.latency_ms;
  // Loaded once, so the zero test and the value returned cannot come from different updates.
  const std::uint32_t measured_kbps = io.bitrate_kbps.load(relaxed);
  out.bitrate_kbps = measured_kbps != 0 ? measured_kbps : s.bitrate_kbps;
  out.frame_loss_percent = s.frame_loss_percent;
  out.trusted_device_count = s.trusted_device_count;
  return out;
}

Expected<SessionStatusSnapshot, std::string> get_session_status(
    const std::shared_ptr<CoreState>& core) {
  // Declared outside the block so that it outlives the guard, and the read lock is released before
  // the snapshot is built.
  SessionState copy;
  {
    auto session = core->session.read();
    if (!session) return unexpected(std::string(SESSION_LOCK_POISONED));
    copy = **session;
  }
  return make_session_snapshot(copy, frame_io());
}

Expected<SessionStatusSnapshot, std::string> get_session_status() {
  auto core = core_state();
  if (!core) return unexpected(std::move(core.error()));
  return get_session_status(*core);
}

void persist_trust_store(const CoreState& core) {
  if (!core.store_path) return;
  auto persisted = core.persisted.read();
  if (!persisted) return;
  (void)storage::save_trust_store(*core.store_path, **persisted);
}

}  // namespace core::service
