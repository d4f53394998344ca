// Encoded frames crossing the core's edge: the plug-in's frame callbacks
// (outgoing), the sender role's frame pushes (incoming) and the process-wide
// frame counters and rates the session status reports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "core/common/poison_lock.h"
#include "core/common/timestamp.h"
#include "core/crypto/device_identity.h"
#include "core/quic/connection.h"

namespace core::service {

// The plug-in's callback types, with the C calling convention. They are the
// same types as those of the public C header.
extern "C" {
typedef void (*VxSlotVideoFrameCallback)(std::uint8_t slot,
                                         const std::uint8_t* data,
                                         std::size_t len, std::uint8_t codec,
                                         std::uint8_t keyframe,
                                         std::uint64_t timestamp_us,
                                         void* user_data);
typedef void (*VxVideoFrameCallback)(const std::uint8_t* data, std::size_t len,
                                     std::uint8_t codec, std::uint8_t keyframe,
                                     std::uint64_t timestamp_us,
                                     void* user_data);
typedef void (*VxAudioFrameCallback)(const std::int16_t* data, std::size_t len,
                                     std::uint8_t codec,
                                     std::uint32_t sample_rate,
                                     std::uint8_t channels,
                                     std::uint64_t timestamp_us,
                                     void* user_data);
}

// What a push did; the values are those of the C interface.
enum class PushResult : std::int32_t {
  Sent = 1,              // every datagram was handed to the connection
  NotSent = 0,           // no sender session, or paused (video) / muted (audio)
  InvalidArgument = -1,  // null data, empty, or longer than the limit
  UnknownCodec = -2,     // codec not one of 1, 2, 3, 16, 17
  PacketizeFailed = -3,  // fragment_frame refused the frame
  SendFailed = -4,       // a datagram could not be sent; the rest were not
};

// Longest frame a push takes, in bytes.
inline constexpr std::size_t MAX_PUSHED_VIDEO_FRAME = 2'097'152;
inline constexpr std::size_t MAX_PUSHED_AUDIO_FRAME = 65'536;
// What the audio callback is always told.
inline constexpr std::uint32_t AUDIO_SAMPLE_RATE = 48'000;
inline constexpr std::uint8_t AUDIO_CHANNELS = 1;

// One registered callback and its user data. The mutex is held for the whole
// of a call, so calls never overlap and set() returns only once a running
// call has finished. Thread-safe.
template <class Callback>
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;

  // Replaces the pair; a null `callback` removes the registration. Waits
  // while a call is running.
  void set(Callback callback, void* user_data) {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    user_data_ = user_data;
  }

  // Calls the callback, if one is set, with `args` and the user data.
  // Returns whether it was called.
  template <class... Args>
  bool call(Args... args) {
    std::lock_guard lock(mutex_);
    if (callback_ == nullptr) return false;
    callback_(args..., user_data_);
    return true;
  }

 private:
  std::mutex mutex_;
  Callback callback_ = nullptr;
  void* user_data_ = nullptr;
};

// The sender role's link to the desktop: the connection that pushed frames
// go out on and the desktop's public key.
struct SenderSession {
  quic::Connection connection;
  crypto::PeerPublicKey desktop_key;
};

// Returns the level of 16-bit little-endian mono samples in permille
// (0..1000): the RMS times 3, clamped to 1, rounded. `len` is in bytes; an
// odd last byte is ignored; fewer than 2 bytes give 0. `samples` may be
// unaligned.
[[nodiscard]] std::uint32_t audio_level_permille(const std::uint8_t* samples,
                                                 std::size_t len);

// Frame callbacks, frame pushes and the media counters. The process has one,
// frame_io(); tests make their own. Every operation is safe from any thread
// at once: the registrations have their own mutexes, the sender session a
// reader-writer lock held only to copy the handle, the rest are atomics.
// Does no I/O itself beyond handing datagrams to the session's connection.
class FrameIo {
 public:
  // `monotonic` is the clock of the rate window; the window starts now.
  explicit FrameIo(std::function<Timestamp()> monotonic = &core::now);
  FrameIo(const FrameIo&) = delete;
  FrameIo& operator=(const FrameIo&) = delete;

  void register_slot_video_frame_callback(VxSlotVideoFrameCallback callback,
                                          void* user_data);
  void register_video_frame_callback(VxVideoFrameCallback callback,
                                     void* user_data);
  void register_audio_frame_callback(VxAudioFrameCallback callback,
                                     void* user_data);

  // Hands one received video frame of camera `slot` to the slot callback
  // and, when `is_active`, counts it and then hands it to the single-stream
  // callback. `data` is borrowed for the calls.
  void dispatch_video_frame(std::uint8_t slot, const std::uint8_t* data,
                            std::size_t len, std::uint8_t codec,
                            std::uint8_t keyframe, std::uint64_t timestamp_us,
                            bool is_active);
  // Counts one received audio frame (`len` in bytes), follows its level for
  // codec 17 (rising at once, falling smoothed) and hands it to the audio
  // callback. `data` should be 2-byte aligned, since the callback reads
  // 16-bit samples.
  void dispatch_audio_frame(const std::uint8_t* data, std::size_t len,
                            std::uint8_t codec, std::uint64_t timestamp_us);

  // Installs `session` (or none), dropping the previous one, and starts both
  // frame sequences again at 0.
  void set_sender_session(std::optional<SenderSession> session);

  // Cut a frame into media datagrams and send them on the sender session.
  // Checks, in order: arguments, pause (video) or mute (audio), codec,
  // session. A frame that got past them uses a sequence number even when
  // packetizing or sending then fails. `timestamp_us` 0 means now. Failures
  // come back only as the result; nothing is logged.
  PushResult push_encoded_video_frame(const std::uint8_t* data, std::size_t len,
                                      std::uint8_t codec, std::uint8_t keyframe,
                                      std::uint64_t timestamp_us);
  PushResult push_encoded_audio_frame(const std::uint8_t* data, std::size_t len,
                                      std::uint8_t codec,
                                      std::uint64_t timestamp_us);

  // Returns true once per request: the flag is cleared in the same step.
  bool take_pending_idr_request() noexcept;

  // Counts one video frame of `bytes` (direction 0 pushed, 1 received on the
  // active camera) and, once a second has passed, closes the rate window.
  // The thread that finds the window busy leaves it to the next frame.
  void record_frame_stats(std::uint64_t bytes, std::uint8_t direction);

  // Zeroes measured_fps_x10 and bitrate_kbps, for when no phone is left.
  void reset_rates();

  std::atomic<std::uint64_t> video_frames_sent{0};
  std::atomic<std::uint64_t> video_frames_received{0};
  std::atomic<std::uint64_t> audio_frames_sent{0};
  std::atomic<std::uint64_t> audio_frames_received{0};
  std::atomic<std::uint32_t> measured_fps_x10{0};
  std::atomic<std::uint32_t> bitrate_kbps{0};
  // Parity for pushed video, in percent of the data shards.
  std::atomic<std::uint32_t> fec_percent{0};
  // Permille 0..1000.
  std::atomic<std::uint32_t> audio_level{0};
  std::atomic<std::uint16_t> video_seq{0};
  std::atomic<std::uint16_t> audio_seq{0};
  std::atomic<bool> idr_requested{false};
  std::atomic<bool> video_paused{false};
  std::atomic<bool> audio_muted{false};

 private:
  // Copies the session's connection handle, or nullopt when there is none.
  std::optional<quic::Connection> session_connection() const;
  PushResult send_frame(const quic::Connection& connection, bool is_audio,
                        std::uint16_t frame_seq, std::uint8_t codec,
                        std::uint8_t flags, std::uint64_t timestamp_us,
                        const std::uint8_t* data, std::size_t len,
                        float fec_ratio) noexcept;

  CallbackRegistration<VxVideoFrameCallback> video_callback_;
  CallbackRegistration<VxSlotVideoFrameCallback> slot_video_callback_;
  CallbackRegistration<VxAudioFrameCallback> audio_callback_;
  RwLock<std::optional<SenderSession>> sender_session_;

  std::function<Timestamp()> monotonic_;
  std::atomic<std::uint64_t> window_bytes_{0};
  std::atomic<std::uint64_t> window_frames_{0};
  std::mutex stats_window_;
  Timestamp window_start_;  // guarded by stats_window_
};

// The process's FrameIo, built on first use and never destroyed.
FrameIo& frame_io();

// The operations of frame_io() under the names the rest of the core uses.
void dispatch_video_frame(std::uint8_t slot, const std::uint8_t* data,
                          std::size_t len, std::uint8_t codec,
                          std::uint8_t keyframe, std::uint64_t timestamp_us,
                          bool is_active);
void dispatch_audio_frame(const std::uint8_t* data, std::size_t len,
                          std::uint8_t codec, std::uint64_t timestamp_us);
void set_sender_session(std::optional<SenderSession> session);
void record_frame_stats(std::uint64_t bytes, std::uint8_t direction);
bool take_pending_idr_request();
void reset_rates();

}  // namespace core::service
