/*
 * Turns one phone's datagrams into whole audio and video frames and passes on those the studio
 * session wants shown or heard. Each datagram is routed by its header to one of two reassemblers,
 * and a completed frame is counted, checked against a fresh copy of the session's settings and
 * then dispatched or withheld. Video also feeds a parameter-set cache, asks for key frames on
 * loss, and drives the statistics written to the phone's device record and, for the active slot,
 * to the shared session. A single coroutine makes the calls in arrival order, so the receiver's
 * own members need no lock.
 */
#include "core/service/media_receiver.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/service/frame_io.h"
#include "core/wire/media_header.h"

namespace core::service {

namespace {

using wire::CodecId;
using wire::ControlMessage;

bool begins_with_start_code(std::span<const std::uint8_t> b) {
  // Sizes are tested before bytes, so an empty or short frame gives false. The 4-byte form needs
  // its own test, as its third byte is 0 where the 3-byte form has 1.
  if (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)
    return true;
  return b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1;
}

// Whether a key frame goes out behind the cached parameter sets: an Annex-B
// key frame that does not `carry_sets` of its own, once the cache holds
// every set its codec needs. Encoders that hand out their sets once, at the
// start, leave every later key frame without them, and a decoder that joins
// there has none.
bool needs_parameter_sets(const wire::ReassembledFrame& frame, bool carries_sets,
                          const media::ParameterSetCache& cache) {
  if (!frame.keyframe || carries_sets || !begins_with_start_code(frame.data))
    return false;
  switch (frame.codec) {
    case codec_byte(CodecId::H264):
      return cache.sps && cache.pps;
    case codec_byte(CodecId::Hevc):
      return cache.vps && cache.sps && cache.pps;
    default:
      return false;
  }
}

double millis(std::chrono::nanoseconds d) {
  return static_cast<double>(d.count()) / 1e6;
}

}  // namespace

// The first statistics window opens at the connection's start, not at its first frame.
MediaReceiver::MediaReceiver(std::shared_ptr<CoreState> core,
                             OutboundSender outbound, std::uint8_t slot,
                             std::uint64_t connection_seq,
                             Clock::time_point started_at)
    : core_(std::move(core)),
      outbound_(std::move(outbound)),
      slot_(slot),
      connection_seq_(connection_seq),
      started_at_(started_at),
      window_start_(started_at) {}

// Copies the fields out, so the session is not held while frames are dispatched. If it cannot be
// read, the defaults apply: single layout, slot 0 active, no privacy.
MediaReceiver::Snapshot MediaReceiver::take_snapshot() const {
  Snapshot s;
  auto session = core_->session.read();
  if (!session) return s;
  const SessionState& st = **session;
  s.privacy_shutter = st.privacy_shutter;
  s.layout_mode = st.layout_mode;
  s.active_camera_slot = st.active_camera_slot;
  s.secondary_camera_slot = st.secondary_camera_slot;
  s.audio_source_slot = st.audio_source_slot;
  return s;
}

void MediaReceiver::handle_datagram(std::span<const std::uint8_t> datagram,
                                    Clock::time_point now,
                                    std::chrono::nanoseconds rtt) {
  // The header is parsed here only to choose the path; the reassembler gets the whole datagram.
  // Audio and video have separate reassemblers, so a gap in one does not count as a loss in the
  // other.
  auto parsed = wire::parse_media_header(datagram);
  if (!parsed) return;
  if (parsed->header.is_audio) {
    on_audio(datagram);
  } else {
    on_video(datagram, now, rtt);
  }
}

void MediaReceiver::on_audio(std::span<const std::uint8_t> datagram) {
  auto outcome = audio_.reassemble_datagram(datagram);
  if (!outcome.frame) return;
  // The session is read once a frame is whole, not for every piece.
  const Snapshot s = take_snapshot();
  const wire::ReassembledFrame& frame = *outcome.frame;
  counters_.audio_frames += 1;
  // Under privacy the frame has been counted, but the smoothed level keeps its old value.
  if (s.privacy_shutter) return;

  if (frame.codec == codec_byte(CodecId::Pcm16)) {
    const std::uint32_t level =
        audio_level_permille(frame.data.data(), frame.data.size());
    std::uint32_t& smoothed = counters_.smoothed_level;
    // A rise is taken at once, while a fall moves 30 % of the way: from 600, a silent frame gives
    // (0 + 7 * 600) / 10 = 420.
    smoothed = level >= smoothed ? level : (3 * level + 7 * smoothed) / 10;
    if (counters_.audio_frames % 5 == 0) {
      if (auto devices = core_->connected_devices.write()) {
        // The slot may have been taken over by a newer connection, whose record this receiver must
        // not touch; the sequence number tells them apart.
        auto it = (*devices)->find(slot_);
        if (it != (*devices)->end() &&
            it->second.connection_seq == connection_seq_)
          it->second.audio_level = static_cast<float>(smoothed) / 1000.0f;
      }
    }
  }

  // With no audio source chosen, sound follows the active camera.
  const std::uint8_t source = s.audio_source_slot.value_or(s.active_camera_slot);
  if (source == slot_)
    dispatch_audio_frame(frame.data.data(), frame.data.size(), frame.codec,
                         frame.timestamp_us);
}

void MediaReceiver::on_video(std::span<const std::uint8_t> datagram,
                             Clock::time_point now,
                             std::chrono::nanoseconds rtt) {
  auto outcome = video_.reassemble_datagram(datagram);
  // A frame that failed to complete is reported lost with its error, so
  // losses are counted before the error drops the datagram.
  for (std::uint16_t lost : outcome.lost_frame_seqs) {
    counters_.frames_lost += 1;
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at_)
            .count());
    // Losses reported by one datagram share one time, so if 6 and 7 are lost together only 6 is
    // asked for. A request that cannot be queued is not retried; a later loss asks again once the
    // throttle allows.
    if (keyframe_throttle_.allow(now_ms)) {
      ControlMessage::KeyframeRequest request;
      request.flag = 0;
      request.frame_seq = lost;
      (void)outbound_.try_send(ControlMessage{request});
    }
  }
  if (!outcome.frame) return;
  const wire::ReassembledFrame& frame = *outcome.frame;
  const Snapshot s = take_snapshot();

  counters_.video_frames += 1;
  window_frames_ += 1;
  window_bytes_ += frame.data.size();
  // The cache is updated even for frames that are not shown, so the sets are at hand when the
  // layout turns to this slot.
  bool carries_sets = false;
  if (auto codec = wire::codec_from_byte(frame.codec))
    carries_sets = parameter_sets_.update(frame.data, *codec);

  bool dispatch = false;
  bool is_active = false;
  const bool in_active = slot_ == s.active_camera_slot;
  // Nothing is dispatched under privacy, yet the active slot still refreshes the session's
  // statistics.
  if (s.privacy_shutter) {
    is_active = in_active;
  } else if (s.layout_mode == "grid") {
    dispatch = true;
    is_active = in_active;
  } else if (s.layout_mode == "pip" || s.layout_mode == "split") {
    if (in_active) {
      dispatch = true;
      is_active = true;
    } else if (slot_ == s.secondary_camera_slot) {
      dispatch = true;
    }
  } else if (in_active) {
    // Every other layout name, "GRID" included, shows the active slot alone.
    dispatch = true;
    is_active = true;
  }
  if (dispatch) dispatch_video(frame, carries_sets, is_active);
  update_statistics(is_active, now, rtt);
}

void MediaReceiver::dispatch_video(const wire::ReassembledFrame& frame,
                                   bool carries_sets, bool is_active) {
  if (needs_parameter_sets(frame, carries_sets, parameter_sets_)) {
    // The joined copy has to outlive the callback, which gets a bare pointer into it. The key flag
    // is a plain 1 because only key frames reach this branch.
    const std::vector<std::uint8_t> with_sets =
        parameter_sets_.prepend(frame.data);
    dispatch_video_frame(slot_, with_sets.data(), with_sets.size(),
                         frame.codec, 1, frame.timestamp_us, is_active);
    return;
  }
  dispatch_video_frame(slot_, frame.data.data(), frame.data.size(),
                       frame.codec, frame.keyframe ? 1 : 0, frame.timestamp_us,
                       is_active);
}

// Runs once per completed video frame. Within the first second, frames one to three report a
// provisional 30 fps and later ones write nothing. After that, each frame that finds the window at
// least a second old closes it: 5 frames of 1000 bytes in one second give 5 fps and 40 kbps.
void MediaReceiver::update_statistics(bool is_active, Clock::time_point now,
                                      std::chrono::nanoseconds rtt) {
  const auto elapsed = now - window_start_;
  std::optional<float> fps;
  std::uint32_t kbps = 0;
  if (elapsed >= std::chrono::milliseconds(1000)) {
    const double seconds =
        std::max(std::chrono::duration<double>(elapsed).count(), 0.05);
    fps = static_cast<float>(static_cast<double>(window_frames_) / seconds);
    const double rate = static_cast<double>(window_bytes_) * 8.0 / seconds / 1000.0;
    // Clamped first, since converting a double outside the target's range is undefined.
    kbps = static_cast<std::uint32_t>(std::clamp(rate, 0.0, 4294967295.0));
    window_frames_ = 0;
    window_bytes_ = 0;
    window_start_ = now;
  } else if (counters_.video_frames >= 4) {
    return;
  } else {
    fps = 30.0f;
  }

  const float rtt_ms = static_cast<float>(millis(rtt));
  if (auto devices = core_->connected_devices.write()) {
    auto it = (*devices)->find(slot_);
    if (it != (*devices)->end() &&
        it->second.connection_seq == connection_seq_) {
      ConnectedDevice& d = it->second;
      // Always set here, as the one path that leaves it empty has returned.
      d.fps = *fps;
      // Zero means no rate was measured, so the earlier bitrate stays.
      if (kbps != 0) d.bitrate_kbps = kbps;
      d.rtt_ms = rtt_ms;
      d.video_frames_received = counters_.video_frames;
    }
  }
  if (!is_active) return;

  // Covers the whole connection, not the window: 3 lost and 97 received give 3 %.
  const float loss =
      static_cast<float>(counters_.frames_lost) /
      static_cast<float>(std::max<std::uint64_t>(
          counters_.frames_lost + counters_.video_frames, 1)) *
      100.0f;
  // These totals come from the shared frame_io(), unlike the round trip and loss, which are this
  // phone's. They are read before the session is opened for writing, to hold it briefly.
  FrameIo& io = frame_io();
  const float measured_fps =
      static_cast<float>(io.measured_fps_x10.load()) / 10.0f;
  const std::uint32_t process_kbps = io.bitrate_kbps.load();
  const std::uint64_t received = io.video_frames_received.load();
  const std::uint64_t sent = io.video_frames_sent.load();
  const std::uint64_t audio = io.audio_frames_received.load();
  const float level = static_cast<float>(io.audio_level.load()) / 1000.0f;
  if (auto session = core_->session.write()) {
    SessionState& st = **session;
    st.rtt_ms = rtt_ms;
    // An estimate: half the round trip plus a fixed 18 ms, so 4 ms gives 20 ms.
    st.latency_ms = rtt_ms * 0.5f + 18.0f;
    st.frame_loss_percent = loss;
    st.measured_fps = measured_fps;
    st.bitrate_kbps = process_kbps;
    st.video_frames_received = received;
    st.video_frames_sent = sent;
    st.audio_frames_received = audio;
    st.audio_level = level;
  }
}

// Parameters are taken by value because the coroutine outlives the call that starts it, and
// references could dangle across a suspension.
quic::Task<void> run_media_receiver(quic::Connection connection,
                                    std::shared_ptr<CoreState> core,
                                    OutboundSender outbound, std::uint8_t slot,
                                    std::uint64_t connection_seq) {
  MediaReceiver receiver(std::move(core), std::move(outbound), slot,
                         connection_seq, MediaReceiver::Clock::now());
  for (;;) {
    auto datagram = co_await connection.read_datagram();
    if (!datagram) break;
    receiver.handle_datagram(*datagram, MediaReceiver::Clock::now(),
                             quic::connection_rtt(connection));
  }
}

}  // namespace core::service
