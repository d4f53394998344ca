#include "platform/audio/pipewire_endpoints.h"

#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/audio/device_ring.h"
#include "platform/audio/pipewire_session.h"

namespace platform::audio {

SampleKind sample_kind_of_spa_format(std::uint32_t spa_format) {
  switch (spa_format) {
    case SPA_AUDIO_FORMAT_F32_LE:
    case SPA_AUDIO_FORMAT_F32_BE:
    case SPA_AUDIO_FORMAT_F32P:
      return SampleKind::Float32;
    case SPA_AUDIO_FORMAT_S16_LE:
    case SPA_AUDIO_FORMAT_S16_BE:
    case SPA_AUDIO_FORMAT_S16P:
      return SampleKind::Int16;
    default:
      return SampleKind::Other;
  }
}

std::uint32_t device_buffer_frames(std::chrono::milliseconds min_buffer,
                                   std::uint32_t quantum, std::uint32_t rate) {
  const auto by_time = static_cast<std::uint32_t>(
      (std::uint64_t{rate} * static_cast<std::uint64_t>(min_buffer.count()) +
       999) /
      1000);
  return std::max(by_time, 2 * quantum);
}

namespace {

// The render thread sleeps through cycles while the ring holds whole
// periods longer than this: more than enough for a time-critical thread to
// wake and fill it.
constexpr std::chrono::milliseconds WAKE_MARGIN{5};

MixFormat mix_format_of(const ParsedFormat& f) {
  MixFormat m;
  m.kind = sample_kind_of_spa_format(f.spa_format);
  m.sample_rate = f.rate;
  m.channels = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(f.channels, SPA_AUDIO_MAX_CHANNELS));
  // Other formats are written as 32-bit integers, whose zero is silence.
  m.bytes_per_sample = m.kind == SampleKind::Int16 ? 2 : 4;
  return m;
}

// A playback stream with a ring of buffer_frames() between the render thread
// (writer) and the session's real-time thread (the device, process()); the
// ring's positions and the render thread's wake-up event are all the two
// share.
class PipeWireStream : public RenderStream {
 public:
  PipeWireStream(std::unique_ptr<PipeWireSession> session, MixFormat format,
                 std::uint32_t buffer_frames)
      : session_(std::move(session)),
        format_(format),
        positions_(buffer_frames, format.sample_rate, WAKE_MARGIN),
        stride_(format.block_align()),
        ring_(std::size_t{buffer_frames} * stride_),
        staging_(std::size_t{buffer_frames} * stride_) {}

  ~PipeWireStream() override {
    pw_thread_loop_lock(session_->loop());
    session_->stop_following();
    drop_stream();
    pw_thread_loop_unlock(session_->loop());
    // The session (and its thread) goes first, so no callback can run on a
    // closed event.
    session_.reset();
    if (event_ >= 0) close(event_);
  }

  // Creates the stream, inactive, and makes it again, with the same name
  // and target, on each connection after the daemon went away. Runs with
  // the loop locked.
  bool connect(const std::optional<std::string>& target, std::uint32_t quantum,
               const std::vector<std::uint32_t>& positions) {
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_ < 0) return false;
    target_ = target;
    quantum_ = quantum;
    channel_positions_ = positions;
    if (!make_stream(session_->core())) return false;
    session_->follow_restarts(
        {.who = "audio output",
         .serving = std::string("playing as ") + NODE_NAME + " to " +
                    (target ? *target : "the default sink"),
         .attach =
             [this](pw_core* core) {
               // As a device that starts again: what the render thread
               // queued while the daemon was away is stale.
               start_time_.store(
                   std::chrono::steady_clock::now().time_since_epoch(),
                   std::memory_order_relaxed);
               restarted_.store(true, std::memory_order_release);
               return make_stream(core);
             },
         .detach = [this] { drop_stream(); }});
    return true;
  }

  MixFormat mix_format() const override { return format_; }
  std::uint32_t buffer_frames() const override {
    return positions_.buffer_frames();
  }

  Result<void> start() override {
    start_time_.store(std::chrono::steady_clock::now().time_since_epoch(),
                      std::memory_order_relaxed);
    pw_thread_loop_lock(session_->loop());
    active_ = true;
    // Without a stream (the daemon is away) the next one starts active.
    const int rc = stream_ != nullptr ? pw_stream_set_active(stream_, true) : 0;
    pw_thread_loop_unlock(session_->loop());
    if (rc < 0) return tl::unexpected(AudioError::StreamFailed);
    started_ = true;
    return {};
  }

  WaitResult wait(std::chrono::milliseconds timeout) override {
    pollfd p{event_, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc == 0) return WaitResult::TimedOut;
    if (rc < 0)
      return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
    std::uint64_t count = 0;
    if (read(event_, &count, sizeof count) < 0 && errno != EAGAIN) {
      return WaitResult::Failed;
    }
    return WaitResult::Signalled;
  }

  Result<std::uint32_t> padding() override {
    if (!started_) return tl::unexpected(AudioError::NotStarted);
    return positions_.padding();
  }

  std::uint8_t* get_buffer(std::uint32_t frames) override {
    auto pad = padding();
    if (!pad || frames > positions_.buffer_frames() - *pad) return nullptr;
    return staging_.data();
  }

  void release_buffer(std::uint32_t frames) override {
    copy_ring(positions_.write_position(), staging_.data(), frames,
              /*to_ring=*/true);
    positions_.commit(frames);
  }

  void stop() override {
    pw_thread_loop_lock(session_->loop());
    active_ = false;
    if (stream_ != nullptr) pw_stream_set_active(stream_, false);
    pw_thread_loop_unlock(session_->loop());
  }

 private:
  static constexpr const char* NODE_NAME = "vantorelix_audio_output";

  // Makes the stream on `core`, active when started; leaves none when it
  // fails. Runs with the loop locked.
  bool make_stream(pw_core* core) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
        PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME,
        "Vantorelix Studio", PW_KEY_NODE_NAME, NODE_NAME,
        PW_KEY_NODE_DESCRIPTION, "Vantorelix Studio audio output", nullptr);
    // Ask for no shorter period than the graph runs with, so the stream
    // does not pull everyone else's latency down.
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", quantum_,
                       format_.sample_rate);
    if (target_)
      pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_->c_str());
    stream_ = pw_stream_new(core, "Vantorelix Studio", props);
    if (stream_ == nullptr) return false;
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) {
        static_cast<PipeWireStream*>(data)->process();
      };
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &events, this);

    spa_audio_info_raw info{};
    info.format = format_.kind == SampleKind::Float32 ? SPA_AUDIO_FORMAT_F32
                  : format_.kind == SampleKind::Int16 ? SPA_AUDIO_FORMAT_S16
                                                      : SPA_AUDIO_FORMAT_S32;
    info.rate = format_.sample_rate;
    info.channels = format_.channels;
    if (channel_positions_.size() == format_.channels) {
      std::copy(channel_positions_.begin(), channel_positions_.end(),
                info.position);
    } else if (format_.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    std::uint8_t pod_buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    const spa_pod* params[1] = {
        spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                              PW_STREAM_FLAG_MAP_BUFFERS |
                                              PW_STREAM_FLAG_RT_PROCESS);
    if (!active_)
      flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_INACTIVE);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags,
                          params, 1) < 0) {
      drop_stream();
      return false;
    }
    return true;
  }

  void drop_stream() {
    if (stream_ == nullptr) return;
    spa_hook_remove(&stream_listener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }

  // Copies `frames` frames between `flat` and the ring at frame position
  // `pos`, across the ring's end when needed.
  void copy_ring(std::uint64_t pos, std::uint8_t* flat, std::uint32_t frames,
                 bool to_ring) {
    const std::uint32_t size = positions_.buffer_frames();
    const auto first = static_cast<std::uint32_t>(pos % size);
    const std::uint32_t head = std::min(frames, size - first);
    std::uint8_t* ring_at = ring_.data() + std::size_t{first} * stride_;
    const std::size_t head_bytes = std::size_t{head} * stride_;
    const std::size_t tail_bytes = std::size_t{frames - head} * stride_;
    if (to_ring) {
      std::memcpy(ring_at, flat, head_bytes);
      std::memcpy(ring_.data(), flat + head_bytes, tail_bytes);
    } else {
      std::memcpy(flat, ring_at, head_bytes);
      std::memcpy(flat + head_bytes, ring_.data(), tail_bytes);
    }
  }

  // Frames the device has played without process() being called: at the
  // first call everything since start(), or since the stream was made again
  // after the daemon came back, as a device plays from its start (the
  // session links the stream only later, and what the render thread queued
  // meanwhile is stale by then); later the cycles the server ran
  // without us, from the graph's clock, nothing across a change of rate or
  // clock.
  std::uint64_t skipped_frames() {
    if (restarted_.exchange(false, std::memory_order_acquire)) playing_ = false;
    if (!playing_) {
      playing_ = true;
      last_ticks_ = 0;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch() -
          start_time_.load(std::memory_order_relaxed));
      if (ns.count() <= 0) return 0;
      return static_cast<std::uint64_t>(ns.count()) * format_.sample_rate /
             1'000'000'000ull;
    }
    pw_time t{};
    if (pw_stream_get_time_n(stream_, &t, sizeof t) < 0 || t.rate.num != 1 ||
        t.rate.denom != format_.sample_rate) {
      last_ticks_ = 0;
      return 0;
    }
    const std::uint64_t expected = last_ticks_ + last_frames_;
    const std::uint64_t skipped =
        last_ticks_ != 0 && t.ticks > expected ? t.ticks - expected : 0;
    last_ticks_ = t.ticks;
    return skipped;
  }

  // On the session's real-time thread: plays a period from the ring, pads a
  // short one with silence and wakes the render thread when the ring needs
  // it.
  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    std::uint32_t frames = 0;
    if (d.data != nullptr) {
      const std::uint32_t room = d.maxsize / stride_;
      frames = b->requested != 0
                   ? static_cast<std::uint32_t>(
                         std::min<std::uint64_t>(b->requested, room))
                   : room;
      const DeviceRing::Play play = positions_.play(frames, skipped_frames());
      auto* out = static_cast<std::uint8_t*>(d.data);
      copy_ring(play.from, out, play.take, /*to_ring=*/false);
      std::memset(out + std::size_t{play.take} * stride_, 0,
                  std::size_t{frames - play.take} * stride_);
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<std::int32_t>(stride_);
      d.chunk->size = frames * stride_;
    }
    last_frames_ = frames;
    pw_stream_queue_buffer(stream_, b);
    if (positions_.wake_writer(frames)) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = write(event_, &one, sizeof one);
    }
  }

  std::unique_ptr<PipeWireSession> session_;
  MixFormat format_;
  DeviceRing positions_;
  std::uint32_t stride_;
  std::vector<std::uint8_t> ring_;
  std::vector<std::uint8_t> staging_;
  // What each stream is made with; with the loop locked.
  std::optional<std::string> target_;
  std::uint32_t quantum_ = 0;
  std::vector<std::uint32_t> channel_positions_;
  pw_stream* stream_ = nullptr;  // null while the daemon is away
  spa_hook stream_listener_{};
  bool active_ = false;
  int event_ = -1;  // wakes the render thread
  bool started_ = false;
  std::atomic<std::chrono::steady_clock::duration> start_time_{};
  // A new stream took over: its first cycle counts as the device's first.
  std::atomic<bool> restarted_{false};
  // process() only.
  bool playing_ = false;
  std::uint64_t last_ticks_ = 0;
  std::uint32_t last_frames_ = 0;
};

}  // namespace

PipeWireEndpoints::PipeWireEndpoints() { init_pipewire(); }

Result<std::vector<DeviceEntry>> PipeWireEndpoints::list_render_devices() {
  auto session = PipeWireSession::connect();
  if (!session) return tl::unexpected(session.error());
  PipeWireSession& s = **session;
  pw_thread_loop_lock(s.loop());
  const bool ok = s.survey();
  std::vector<DeviceEntry> out;
  for (const auto& sink : s.sinks())
    out.push_back({sink.name, sink.description});
  pw_thread_loop_unlock(s.loop());
  if (!ok) return tl::unexpected(AudioError::NoSession);
  return out;
}

Result<std::string> PipeWireEndpoints::default_device_id() {
  auto session = PipeWireSession::connect();
  if (!session) return tl::unexpected(session.error());
  PipeWireSession& s = **session;
  pw_thread_loop_lock(s.loop());
  const bool ok = s.survey();
  const std::optional<std::string> name = s.default_sink();
  pw_thread_loop_unlock(s.loop());
  if (!ok) return tl::unexpected(AudioError::NoSession);
  if (!name) return tl::unexpected(AudioError::NoDefaultDevice);
  return *name;
}

Result<std::unique_ptr<RenderStream>> PipeWireEndpoints::open(
    std::string_view id, std::chrono::milliseconds min_buffer) {
  return open_sink(id, min_buffer);
}

Result<std::unique_ptr<RenderStream>> PipeWireEndpoints::open_default(
    std::chrono::milliseconds min_buffer) {
  return open_sink(std::nullopt, min_buffer);
}

Result<std::unique_ptr<RenderStream>> PipeWireEndpoints::open_sink(
    std::optional<std::string_view> id, std::chrono::milliseconds min_buffer) {
  auto session = PipeWireSession::connect();
  if (!session) return tl::unexpected(session.error());
  PipeWireSession& s = **session;
  pw_thread_loop_lock(s.loop());
  auto fail = [&](AudioError e) -> Result<std::unique_ptr<RenderStream>> {
    pw_thread_loop_unlock(s.loop());
    return tl::unexpected(e);
  };
  if (!s.survey()) return fail(AudioError::NoSession);
  const std::optional<std::string> wanted =
      id ? std::optional<std::string>(std::string(*id)) : s.default_sink();
  if (!wanted) return fail(AudioError::NoDefaultDevice);
  const auto it =
      std::find_if(s.sinks().begin(), s.sinks().end(),
                   [&](const auto& k) { return k.name == *wanted; });
  if (it == s.sinks().end()) {
    return fail(id ? AudioError::DeviceNotFound : AudioError::NoDefaultDevice);
  }
  const auto parsed = s.sink_format(it->global);
  if (!parsed || parsed->rate == 0) return fail(AudioError::NoFormat);
  const MixFormat format = mix_format_of(*parsed);
  const std::uint32_t quantum = s.quantum();
  const std::uint32_t frames =
      device_buffer_frames(min_buffer, quantum, format.sample_rate);
  // The stream takes the session over; `s` stays valid, and the loop stays
  // locked until the stream is connected.
  auto stream =
      std::make_unique<PipeWireStream>(std::move(*session), format, frames);
  const bool connected =
      stream->connect(id ? wanted : std::nullopt, quantum, parsed->positions);
  pw_thread_loop_unlock(s.loop());
  if (!connected) return tl::unexpected(AudioError::StreamFailed);
  return std::unique_ptr<RenderStream>(std::move(stream));
}

}  // namespace platform::audio
