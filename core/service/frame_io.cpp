/*
 * Passes encoded media frames both ways: received ones go to the registered callbacks, pushed ones
 * are checked, cut into datagrams and sent on the current sender session's connection. The free
 * functions at the end forward to one process-wide FrameIo. Pushed video and received video of the
 * active camera share one rate window in record_frame_stats, while audio updates its own totals
 * and level. A push copies the connection handle under the read lock and sends after releasing it,
 * so replacing the session doesn't wait for a send in progress.
 */
#include "core/service/frame_io.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "core/wire/fragmenter.h"

namespace core::service {

namespace {

constexpr std::uint8_t KEYFRAME_FLAGS = 3;
constexpr std::uint8_t VIDEO_STREAM_ID = 0;
constexpr std::uint8_t AUDIO_STREAM_ID = 1;
constexpr std::uint8_t PCM_CODEC = 17;

bool is_known_codec(std::uint8_t codec) {
  switch (codec) {
    case 1:
    case 2:
    case 3:
    case 16:
    case 17:
      return true;
    default:
      return false;
  }
}

// Microseconds since the Unix epoch, 0 before it.
std::uint64_t unix_micros_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// Rounds to the nearest integer. The negated test also sends NaN to 0, and the upper bound is
// checked before the conversion because a double too large for the target type has no defined
// conversion.
std::uint32_t clamp_to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::llround(v));
}

}  // namespace

std::uint32_t audio_level_permille(const std::uint8_t* samples,
                                   std::size_t len) {
  const std::size_t n = samples == nullptr ? 0 : len / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Joining the bytes by hand gives the same sample on hosts of either byte order and needs no
    // alignment. Bytes 0x00 0x08 give 2048, so x is 0.0625; a frame of such samples has a level of
    // 0.1875, and 187.5 rounds to 188.
    const auto s = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(samples[2 * i]) |
        static_cast<std::uint16_t>(samples[2 * i + 1]) << 8);
    const double x = s / 32768.0;
    sum += x * x;
  }
  const double rms = std::sqrt(sum / static_cast<double>(n));
  // The factor 3 puts the top of the scale at an RMS of one third of full scale; louder frames
  // stay at 1000.
  const double level = std::min(std::max(rms * 3.0, 0.0), 1.0);
  return static_cast<std::uint32_t>(std::lround(level * 1000.0));
}

// Members initialise in declaration order, so monotonic_ must stay declared ahead of
// window_start_, which calls it.
FrameIo::FrameIo(std::function<Timestamp()> monotonic)
    : monotonic_(std::move(monotonic)), window_start_(monotonic_()) {}

// Waits for a running slot call, so once this returns the registration no longer uses the old user
// data. A slot callback must not call this for its own registration, as its thread already holds
// that mutex.
void FrameIo::register_slot_video_frame_callback(
    VxSlotVideoFrameCallback callback, void* user_data) {
  slot_video_callback_.set(callback, user_data);
}

void FrameIo::register_video_frame_callback(VxVideoFrameCallback callback,
                                            void* user_data) {
  video_callback_.set(callback, user_data);
}

void FrameIo::register_audio_frame_callback(VxAudioFrameCallback callback,
                                            void* user_data) {
  audio_callback_.set(callback, user_data);
}

void FrameIo::dispatch_video_frame(std::uint8_t slot, const std::uint8_t* data,
                                   std::size_t len, std::uint8_t codec,
                                   std::uint8_t keyframe,
                                   std::uint64_t timestamp_us, bool is_active) {
  // Counted before the callbacks run, so a frame counts even when no callback is registered.
  // Frames of inactive cameras stay out of the totals and the rates.
  if (is_active) record_frame_stats(len, 1);
  // The slot callback returns before the single-stream one is called.
  slot_video_callback_.call(slot, data, len, codec, keyframe, timestamp_us);
  if (is_active) video_callback_.call(data, len, codec, keyframe, timestamp_us);
}

void FrameIo::dispatch_audio_frame(const std::uint8_t* data, std::size_t len,
                                   std::uint8_t codec,
                                   std::uint64_t timestamp_us) {
  audio_frames_received.fetch_add(1, std::memory_order_relaxed);
  if (codec == PCM_CODEC) {
    const std::uint32_t fresh = audio_level_permille(data, len);
    // Several phones may report at once; each step must start from the
    // value it replaces.
    std::uint32_t current = audio_level.load(std::memory_order_relaxed);
    for (;;) {
      // A fall covers 3/10 of the gap: from 1000, silence gives 700, then 490. Integer division
      // rounds down, so the level does reach the fresh value in the end: 1 with a fresh 0 gives 7
      // / 10 = 0.
      const std::uint32_t next =
          fresh >= current ? fresh : (3 * fresh + 7 * current) / 10;
      // On failure `current` is reloaded with the stored value and the next round computes from
      // that. The weak form may also fail without a change, which the loop absorbs.
      if (audio_level.compare_exchange_weak(current, next,
                                            std::memory_order_relaxed))
        break;
    }
  }
  // `len` stays a byte count although the pointer now has the type of 16-bit samples.
  audio_callback_.call(reinterpret_cast<const std::int16_t*>(data), len, codec,
                       AUDIO_SAMPLE_RATE, AUDIO_CHANNELS, timestamp_us);
}

void FrameIo::set_sender_session(std::optional<SenderSession> session) {
  std::optional<SenderSession> previous;
  {
    auto guard = sender_session_.write_ignoring_poison();
    previous = std::exchange(*guard, std::move(session));
  }
  // `previous` (and with it the old connection handle) goes when this
  // returns, outside the lock.
  video_seq.store(0);
  audio_seq.store(0);
}

// Returns a copy of the handle so that the caller can send after the read lock is released. A lock
// that yields no guard is treated like an empty session, which a push reports as NotSent.
std::optional<quic::Connection> FrameIo::session_connection() const {
  auto guard = sender_session_.read();
  if (!guard) return std::nullopt;
  const std::optional<SenderSession>& session = **guard;
  if (!session) return std::nullopt;
  return session->connection;
}

// Catches exceptions at two separate points, so the caller can tell a frame that couldn't be cut
// from one that couldn't be sent.
PushResult FrameIo::send_frame(const quic::Connection& connection,
                               bool is_audio, std::uint16_t frame_seq,
                               std::uint8_t codec, std::uint8_t flags,
                               std::uint64_t timestamp_us,
                               const std::uint8_t* data, std::size_t len,
                               float fec_ratio) noexcept {
  if (timestamp_us == 0) timestamp_us = unix_micros_now();
  std::vector<wire::Datagram> datagrams;
  try {
    auto cut = wire::fragment_frame(
        is_audio, is_audio ? AUDIO_STREAM_ID : VIDEO_STREAM_ID, frame_seq,
        codec, flags, timestamp_us, {data, len}, fec_ratio);
    if (!cut) return PushResult::PacketizeFailed;
    datagrams = std::move(*cut);
  } catch (...) {
    return PushResult::PacketizeFailed;
  }
  try {
    // One write for the whole frame: its equal-sized pieces leave together.
    if (connection.send_datagrams(datagrams) != datagrams.size())
      return PushResult::SendFailed;
  } catch (...) {
    return PushResult::SendFailed;
  }
  return PushResult::Sent;
}

PushResult FrameIo::push_encoded_video_frame(const std::uint8_t* data,
                                             std::size_t len,
                                             std::uint8_t codec,
                                             std::uint8_t keyframe,
                                             std::uint64_t timestamp_us) {
  // A length within this limit can still be refused by fragment_frame, which comes back as
  // PacketizeFailed.
  if (data == nullptr || len == 0 || len > MAX_PUSHED_VIDEO_FRAME)
    return PushResult::InvalidArgument;
  if (video_paused.load()) return PushResult::NotSent;
  if (!is_known_codec(codec)) return PushResult::UnknownCodec;
  std::optional<quic::Connection> connection = session_connection();
  if (!connection) return PushResult::NotSent;
  // Taken after the checks, so refused frames leave no gap in the sequence. The 16-bit counter
  // wraps from 65535 to 0.
  const std::uint16_t frame_seq = video_seq.fetch_add(1);
  // A setting of 20 becomes a ratio of 0.2. It is read for each frame, so a change applies from
  // the next push.
  const float fec_ratio = static_cast<float>(fec_percent.load()) / 100.0f;
  const PushResult r = send_frame(*connection, false, frame_seq, codec,
                                  keyframe != 0 ? KEYFRAME_FLAGS : 0,
                                  timestamp_us, data, len, fec_ratio);
  if (r != PushResult::Sent) return r;
  // The injected clock may throw, and that must not turn a frame already sent into a failure.
  try {
    record_frame_stats(len, 0);
  } catch (...) {
    // The frame is out; only the rate window missed it.
  }
  return PushResult::Sent;
}

PushResult FrameIo::push_encoded_audio_frame(const std::uint8_t* data,
                                             std::size_t len,
                                             std::uint8_t codec,
                                             std::uint64_t timestamp_us) {
  if (data == nullptr || len == 0 || len > MAX_PUSHED_AUDIO_FRAME)
    return PushResult::InvalidArgument;
  if (audio_muted.load()) return PushResult::NotSent;
  if (!is_known_codec(codec)) return PushResult::UnknownCodec;
  std::optional<quic::Connection> connection = session_connection();
  if (!connection) return PushResult::NotSent;
  const std::uint16_t frame_seq = audio_seq.fetch_add(1);
  // Audio goes out with flags 0 and without parity, whatever fec_percent holds.
  const PushResult r = send_frame(*connection, true, frame_seq, codec, 0,
                                  timestamp_us, data, len, 0.0f);
  if (r != PushResult::Sent) return r;
  audio_frames_sent.fetch_add(1);
  // Pushed audio sets the level directly, without the slow fall used in dispatch_audio_frame. Its
  // bytes don't enter the rate window.
  if (codec == PCM_CODEC) audio_level.store(audio_level_permille(data, len));
  return PushResult::Sent;
}

bool FrameIo::take_pending_idr_request() noexcept {
  return idr_requested.exchange(false);
}

void FrameIo::record_frame_stats(std::uint64_t bytes, std::uint8_t direction) {
  (direction == 0 ? video_frames_sent : video_frames_received)
      .fetch_add(1, std::memory_order_relaxed);
  // Added before the lock is tried, so a thread that gives up has already left its frame for
  // whichever thread closes the window.
  window_bytes_.fetch_add(bytes);
  window_frames_.fetch_add(1);

  std::unique_lock lock(stats_window_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // counted in the next window
  const Timestamp now = monotonic_();
  const auto elapsed = now - window_start_;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() <
      1000)
    return;
  const double seconds =
      std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  // Exchange reads and restarts a counter in one step, so additions from other threads aren't
  // lost; they land in this window or the next. Twelve frames of 1000 bytes in 1 s give 120 tenths
  // of a frame per second and 96 kbit/s.
  const std::uint64_t window_bytes = window_bytes_.exchange(0);
  const std::uint64_t window_frames = window_frames_.exchange(0);
  measured_fps_x10.store(
      clamp_to_u32(10.0 * static_cast<double>(window_frames) / seconds));
  bitrate_kbps.store(
      clamp_to_u32(static_cast<double>(window_bytes) * 8.0 / seconds / 1000.0));
  // The next window starts at the frame that closed this one, so a pause in traffic lengthens the
  // window and lowers its rates.
  window_start_ = now;
}

// The rates are recomputed only when a counted frame closes a window, so without this the last
// values would stay after frames stop. The running window and the frame totals are left untouched.
void FrameIo::reset_rates() {
  measured_fps_x10.store(0);
  bitrate_kbps.store(0);
}

FrameIo& frame_io() {
  // Never destroyed: callbacks and pushes may still run on other threads
  // while the process exits.
  static FrameIo* const io = new FrameIo();
  return *io;
}

void dispatch_video_frame(std::uint8_t slot, const std::uint8_t* data,
                          std::size_t len, std::uint8_t codec,
                          std::uint8_t keyframe, std::uint64_t timestamp_us,
                          bool is_active) {
  frame_io().dispatch_video_frame(slot, data, len, codec, keyframe,
                                  timestamp_us, is_active);
}

void dispatch_audio_frame(const std::uint8_t* data, std::size_t len,
                          std::uint8_t codec, std::uint64_t timestamp_us) {
  frame_io().dispatch_audio_frame(data, len, codec, timestamp_us);
}

void set_sender_session(std::optional<SenderSession> session) {
  frame_io().set_sender_session(std::move(session));
}

void record_frame_stats(std::uint64_t bytes, std::uint8_t direction) {
  frame_io().record_frame_stats(bytes, direction);
}

bool take_pending_idr_request() {
  return frame_io().take_pending_idr_request();
}

void reset_rates() { frame_io().reset_rates(); }

}  // namespace core::service
