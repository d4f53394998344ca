// The media path of one admitted phone: its datagrams reassembled into
// frames, filtered by the studio layout, privacy and audio source, handed
// to the frame callbacks, with the phone's and the session's statistics and
// throttled key-frame requests on loss.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "core/media/nal_units.h"
#include "core/quic/connection.h"
#include "core/quic/runtime.h"
#include "core/service/core_state.h"
#include "core/service/rate_controller.h"
#include "core/service/records.h"
#include "core/wire/frame_reassembler.h"

namespace core::service {

// What one phone's media receiver has counted since it started.
struct MediaCounters {
  std::uint64_t video_frames = 0;
  std::uint64_t audio_frames = 0;
  std::uint64_t frames_lost = 0;
  std::uint32_t smoothed_level = 0;  // permille
};

// The per-connection state of the media path, driven one datagram at a time
// by run_media_receiver. Owned by one task; not thread-safe.
class MediaReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  MediaReceiver(std::shared_ptr<CoreState> core, OutboundSender outbound,
                std::uint8_t slot, std::uint64_t connection_seq,
                Clock::time_point started_at);

  // Handles one received datagram at `now`; `rtt` is the connection's
  // current round-trip estimate. Datagrams that do not parse are dropped.
  void handle_datagram(std::span<const std::uint8_t> datagram,
                       Clock::time_point now, std::chrono::nanoseconds rtt);

  const MediaCounters& counters() const { return counters_; }

 private:
  struct Snapshot {
    bool privacy_shutter = false;
    std::string layout_mode = "single";
    std::uint8_t active_camera_slot = 0;
    std::uint8_t secondary_camera_slot = 1;
    std::optional<std::uint8_t> audio_source_slot;
  };
  Snapshot take_snapshot() const;
  void on_audio(std::span<const std::uint8_t> datagram);
  void on_video(std::span<const std::uint8_t> datagram,
                Clock::time_point now, std::chrono::nanoseconds rtt);
  // `carries_sets`: the frame holds every parameter set of its codec.
  void dispatch_video(const wire::ReassembledFrame& frame, bool carries_sets,
                      bool is_active);
  void update_statistics(bool is_active,
                         Clock::time_point now, std::chrono::nanoseconds rtt);

  std::shared_ptr<CoreState> core_;
  OutboundSender outbound_;
  std::uint8_t slot_;
  std::uint64_t connection_seq_;
  wire::FrameReassembler video_;
  wire::FrameReassembler audio_;
  RateController keyframe_throttle_{KEYFRAME_REQUEST_INTERVAL_MS};
  Clock::time_point started_at_;
  Clock::time_point window_start_;
  media::ParameterSetCache parameter_sets_;
  std::uint64_t window_frames_ = 0;
  std::uint64_t window_bytes_ = 0;
  MediaCounters counters_;
};

// Reads the connection's datagrams until reading fails (the connection
// ended). Never writes to the connection; key-frame requests go on
// `outbound`.
quic::Task<void> run_media_receiver(quic::Connection connection,
                                    std::shared_ptr<CoreState> core,
                                    OutboundSender outbound, std::uint8_t slot,
                                    std::uint64_t connection_seq);

}  // namespace core::service
