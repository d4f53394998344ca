#include "platform/audio/pipewire_endpoints.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>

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

// Waits of the session's replies; a session that does not answer within this
// counts as gone.
constexpr int REPLY_WAIT_SECONDS = 3;
constexpr std::uint32_t FALLBACK_QUANTUM = 1024;

std::once_flag g_pw_init;

std::optional<std::string> dict_text(const spa_dict* props, const char* key) {
  if (props == nullptr) return std::nullopt;
  const char* v = spa_dict_lookup(props, key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::uint32_t parse_u32(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || v > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(v);
}

// "default.audio.sink" holds {"name":"<node.name>"}.
std::optional<std::string> name_of_json(const char* json) {
  if (json == nullptr) return std::nullopt;
  spa_json it[2];
  spa_json_init(&it[0], json, std::strlen(json));
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return std::nullopt;
  char key[64];
  while (spa_json_get_string(&it[1], key, sizeof key) > 0) {
    const char* value = nullptr;
    const int len = spa_json_next(&it[1], &value);
    if (len <= 0) break;
    if (std::strcmp(key, "name") != 0) continue;
    std::string out(static_cast<std::size_t>(len) + 1, '\0');
    if (spa_json_parse_stringn(value, len, out.data(),
                               static_cast<int>(out.size())) <= 0) {
      return std::nullopt;
    }
    out.resize(std::strlen(out.c_str()));
    return out;
  }
  return std::nullopt;
}

// The first (default) value of a property, whether a choice or plain.
const spa_pod* value_of(const spa_pod_prop* prop) {
  std::uint32_t n = 0, choice = 0;
  const spa_pod* v = spa_pod_get_values(&prop->value, &n, &choice);
  return n > 0 ? v : nullptr;
}

struct ParsedFormat {
  std::uint32_t spa_format = SPA_AUDIO_FORMAT_UNKNOWN;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint32_t> positions;
};

std::optional<ParsedFormat> parse_format(const spa_pod* param) {
  if (param == nullptr || !spa_pod_is_object(param)) return std::nullopt;
  const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
  ParsedFormat f;
  std::uint32_t media_type = 0, media_subtype = 0;
  const spa_pod_prop* prop;
  SPA_POD_OBJECT_FOREACH(obj, prop) {
    const spa_pod* v = value_of(prop);
    if (v == nullptr) continue;
    switch (prop->key) {
      case SPA_FORMAT_mediaType:
        spa_pod_get_id(v, &media_type);
        break;
      case SPA_FORMAT_mediaSubtype:
        spa_pod_get_id(v, &media_subtype);
        break;
      case SPA_FORMAT_AUDIO_format:
        spa_pod_get_id(v, &f.spa_format);
        break;
      case SPA_FORMAT_AUDIO_rate: {
        std::int32_t r = 0;
        if (spa_pod_get_int(v, &r) == 0 && r > 0) f.rate = std::uint32_t(r);
        break;
      }
      case SPA_FORMAT_AUDIO_channels: {
        std::int32_t c = 0;
        if (spa_pod_get_int(v, &c) == 0 && c > 0) f.channels = std::uint32_t(c);
        break;
      }
      case SPA_FORMAT_AUDIO_position: {
        std::uint32_t pos[SPA_AUDIO_MAX_CHANNELS];
        const std::uint32_t n = spa_pod_copy_array(v, SPA_TYPE_Id, pos,
                                                   SPA_AUDIO_MAX_CHANNELS);
        f.positions.assign(pos, pos + n);
        break;
      }
      default:
        break;
    }
  }
  if (media_type != SPA_MEDIA_TYPE_audio ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw || f.channels == 0) {
    return std::nullopt;
  }
  return f;
}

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

// One connection to the session on its own thread loop. Methods other than
// the constructor and destructor run with the loop locked.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  static Result<std::unique_ptr<Session>> connect() {
    std::call_once(g_pw_init, [] { pw_init(nullptr, nullptr); });
    auto s = std::unique_ptr<Session>(new Session());
    s->loop_ = pw_thread_loop_new("vx-audio-pw", nullptr);
    if (s->loop_ == nullptr) return tl::unexpected(AudioError::NoSession);
    s->context_ = pw_context_new(pw_thread_loop_get_loop(s->loop_), nullptr, 0);
    if (s->context_ == nullptr) return tl::unexpected(AudioError::NoSession);
    if (pw_thread_loop_start(s->loop_) < 0) {
      return tl::unexpected(AudioError::NoSession);
    }
    s->started_ = true;
    pw_thread_loop_lock(s->loop_);
    s->core_ = pw_context_connect(s->context_, nullptr, 0);
    if (s->core_ == nullptr) {
      pw_thread_loop_unlock(s->loop_);
      return tl::unexpected(AudioError::NoSession);
    }
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.info = [](void* data, const pw_core_info* info) {
        auto* self = static_cast<Session*>(data);
        if (info->props == nullptr) return;
        if (auto q = parse_u32(
                spa_dict_lookup(info->props, "default.clock.quantum"))) {
          self->default_quantum_ = q;
        }
      };
      e.done = [](void* data, std::uint32_t id, int seq) {
        auto* self = static_cast<Session*>(data);
        if (id == PW_ID_CORE && seq == self->pending_seq_) {
          self->done_seq_ = seq;
          pw_thread_loop_signal(self->loop_, false);
        }
      };
      e.error = [](void* data, std::uint32_t id, int, int, const char*) {
        auto* self = static_cast<Session*>(data);
        if (id == PW_ID_CORE) {
          self->broken_ = true;
          pw_thread_loop_signal(self->loop_, false);
        }
      };
      return e;
    }();
    pw_core_add_listener(s->core_, &s->core_listener_, &core_events, s.get());
    pw_thread_loop_unlock(s->loop_);
    return s;
  }

  ~Session() {
    if (loop_ != nullptr && started_) {
      pw_thread_loop_lock(loop_);
      clear_proxies();
      if (core_ != nullptr) pw_core_disconnect(core_);
      pw_thread_loop_unlock(loop_);
      pw_thread_loop_stop(loop_);
    }
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  }

  pw_thread_loop* loop() const { return loop_; }
  pw_core* core() const { return core_; }

  // Waits until the session has handled everything sent so far. False when
  // it broke or did not answer.
  bool roundtrip() {
    pending_seq_ = pw_core_sync(core_, PW_ID_CORE, pending_seq_);
    while (done_seq_ != pending_seq_ && !broken_) {
      if (pw_thread_loop_timed_wait(loop_, REPLY_WAIT_SECONDS) != 0) {
        return false;
      }
    }
    return !broken_;
  }

  // Learns the sinks, the default sink and the graph's period.
  bool survey() {
    static const pw_registry_events registry_events = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = [](void* data, std::uint32_t id, std::uint32_t,
                    const char* type, std::uint32_t, const spa_dict* props) {
        static_cast<Session*>(data)->on_global(id, type, props);
      };
      return e;
    }();
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) return false;
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events,
                             this);
    // The first answer lists the globals; the second carries the metadata
    // bound while the first was read.
    return roundtrip() && roundtrip();
  }

  struct Sink {
    std::uint32_t global = 0;
    std::string name;
    std::optional<std::string> description;
  };
  const std::vector<Sink>& sinks() const { return sinks_; }
  const std::optional<std::string>& default_sink() const {
    return default_sink_;
  }
  std::uint32_t quantum() const {
    if (force_quantum_ != 0) return force_quantum_;
    if (settings_quantum_ != 0) return settings_quantum_;
    return default_quantum_ != 0 ? default_quantum_ : FALLBACK_QUANTUM;
  }

  // Reads the sink's Format parameter, or the default of its EnumFormat
  // while it has none (a suspended sink has not fixed one).
  std::optional<ParsedFormat> sink_format(std::uint32_t global) {
    auto* node = static_cast<pw_node*>(
        pw_registry_bind(registry_, global, PW_TYPE_INTERFACE_Node,
                         PW_VERSION_NODE, 0));
    if (node == nullptr) return std::nullopt;
    static const pw_node_events node_events = [] {
      pw_node_events e{};
      e.version = PW_VERSION_NODE_EVENTS;
      e.param = [](void* data, int, std::uint32_t id, std::uint32_t,
                   std::uint32_t, const spa_pod* param) {
        auto* self = static_cast<Session*>(data);
        auto f = parse_format(param);
        if (!f) return;
        if (id == SPA_PARAM_Format && !self->format_) self->format_ = f;
        if (id == SPA_PARAM_EnumFormat && !self->enum_format_) {
          self->enum_format_ = f;
        }
      };
      return e;
    }();
    spa_hook listener{};
    format_.reset();
    enum_format_.reset();
    pw_node_add_listener(node, &listener, &node_events, this);
    pw_node_enum_params(node, 0, SPA_PARAM_Format, 0, UINT32_MAX, nullptr);
    pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    const bool answered = roundtrip();
    spa_hook_remove(&listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
    if (!answered) return std::nullopt;
    return format_ ? format_ : enum_format_;
  }

 private:
  Session() = default;

  void on_global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      const char* cls = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS)
                              : nullptr;
      auto name = dict_text(props, PW_KEY_NODE_NAME);
      if (cls != nullptr && std::strcmp(cls, "Audio/Sink") == 0 && name) {
        sinks_.push_back(
            {id, std::move(*name), dict_text(props, PW_KEY_NODE_DESCRIPTION)});
      }
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0) return;
    auto which = dict_text(props, PW_KEY_METADATA_NAME);
    if (!which || (*which != "default" && *which != "settings")) return;
    auto* md = static_cast<pw_metadata*>(pw_registry_bind(
        registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (md == nullptr) return;
    static const pw_metadata_events metadata_events = [] {
      pw_metadata_events e{};
      e.version = PW_VERSION_METADATA_EVENTS;
      e.property = [](void* data, std::uint32_t subject, const char* key,
                      const char*, const char* value) {
        static_cast<Session*>(data)->on_metadata(subject, key, value);
        return 0;
      };
      return e;
    }();
    metadata_.push_back({md, spa_hook{}});
    pw_metadata_add_listener(md, &metadata_.back().listener, &metadata_events,
                             this);
  }

  void on_metadata(std::uint32_t subject, const char* key, const char* value) {
    if (subject != PW_ID_CORE || key == nullptr) return;
    if (std::strcmp(key, "default.audio.sink") == 0) {
      default_sink_ = name_of_json(value);
    } else if (std::strcmp(key, "clock.force-quantum") == 0) {
      force_quantum_ = parse_u32(value);
    } else if (std::strcmp(key, "clock.quantum") == 0) {
      settings_quantum_ = parse_u32(value);
    }
  }

  void clear_proxies() {
    for (auto& m : metadata_) {
      spa_hook_remove(&m.listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(m.proxy));
    }
    metadata_.clear();
    if (registry_ != nullptr) {
      spa_hook_remove(&registry_listener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
    }
    if (core_ != nullptr) spa_hook_remove(&core_listener_);
  }

  struct Bound {
    pw_metadata* proxy;
    spa_hook listener;
  };

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  bool started_ = false;
  spa_hook core_listener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  // std::list keeps the hooks in place while the session holds them.
  std::list<Bound> metadata_;
  int pending_seq_ = 0;
  int done_seq_ = -1;
  bool broken_ = false;
  std::vector<Sink> sinks_;
  std::optional<std::string> default_sink_;
  std::uint32_t default_quantum_ = 0;
  std::uint32_t settings_quantum_ = 0;
  std::uint32_t force_quantum_ = 0;
  std::optional<ParsedFormat> format_;
  std::optional<ParsedFormat> enum_format_;
};

// A playback stream with a ring of buffer_frames() between the render thread
// (writer) and the session's real-time thread (reader, process()). The ring
// positions are the only state the two share.
class PipeWireStream : public RenderStream {
 public:
  PipeWireStream(std::unique_ptr<Session> session, MixFormat format,
                 std::uint32_t buffer_frames)
      : session_(std::move(session)),
        format_(format),
        buffer_frames_(buffer_frames),
        stride_(format.block_align()),
        ring_(std::size_t{buffer_frames} * stride_),
        staging_(std::size_t{buffer_frames} * stride_) {}

  ~PipeWireStream() override {
    pw_thread_loop_lock(session_->loop());
    if (stream_ != nullptr) {
      spa_hook_remove(&stream_listener_);
      pw_stream_destroy(stream_);
    }
    pw_thread_loop_unlock(session_->loop());
    // The session (and its thread) goes first, so no callback can run on a
    // closed event.
    session_.reset();
    if (event_ >= 0) close(event_);
  }

  // Creates the stream, inactive. Runs with the loop locked.
  bool connect(const std::optional<std::string>& target, std::uint32_t quantum,
               const std::vector<std::uint32_t>& positions) {
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_ < 0) return false;
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
        PW_KEY_MEDIA_ROLE, "Communication", PW_KEY_APP_NAME,
        "Vantorelix Studio", PW_KEY_NODE_NAME, "vantorelix_audio_output",
        PW_KEY_NODE_DESCRIPTION, "Vantorelix Studio audio output", nullptr);
    // Ask for no shorter period than the graph runs with, so the stream
    // does not pull everyone else's latency down.
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", quantum,
                       format_.sample_rate);
    if (target) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target->c_str());
    stream_ = pw_stream_new(session_->core(), "Vantorelix Studio", props);
    if (stream_ == nullptr) return false;
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) { static_cast<PipeWireStream*>(data)->process(); };
      return e;
    }();
    pw_stream_add_listener(stream_, &stream_listener_, &events, this);

    spa_audio_info_raw info{};
    info.format = format_.kind == SampleKind::Float32 ? SPA_AUDIO_FORMAT_F32
                  : format_.kind == SampleKind::Int16 ? SPA_AUDIO_FORMAT_S16
                                                      : SPA_AUDIO_FORMAT_S32;
    info.rate = format_.sample_rate;
    info.channels = format_.channels;
    if (positions.size() == format_.channels) {
      std::copy(positions.begin(), positions.end(), info.position);
    } else if (format_.channels == 1) {
      info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
      info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    }
    std::uint8_t pod_buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    const spa_pod* params[1] = {
        spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    return pw_stream_connect(
               stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
               static_cast<pw_stream_flags>(
                   PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                   PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_INACTIVE),
               params, 1) >= 0;
  }

  MixFormat mix_format() const override { return format_; }
  std::uint32_t buffer_frames() const override { return buffer_frames_; }

  Result<void> start() override {
    pw_thread_loop_lock(session_->loop());
    const int rc = pw_stream_set_active(stream_, true);
    pw_thread_loop_unlock(session_->loop());
    if (rc < 0) return tl::unexpected(AudioError::StreamFailed);
    started_ = true;
    return {};
  }

  WaitResult wait(std::chrono::milliseconds timeout) override {
    pollfd p{event_, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc == 0) return WaitResult::TimedOut;
    if (rc < 0) return errno == EINTR ? WaitResult::TimedOut : WaitResult::Failed;
    std::uint64_t count = 0;
    if (read(event_, &count, sizeof count) < 0 && errno != EAGAIN) {
      return WaitResult::Failed;
    }
    return WaitResult::Signalled;
  }

  Result<std::uint32_t> padding() override {
    if (!started_) return tl::unexpected(AudioError::NotStarted);
    // The period handed to the graph last plays until the next one is
    // asked for: it is still part of what the device holds.
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(w - r + in_flight_.load(std::memory_order_relaxed),
                                buffer_frames_));
  }

  std::uint8_t* get_buffer(std::uint32_t frames) override {
    auto pad = padding();
    if (!pad || frames > buffer_frames_ - *pad) return nullptr;
    return staging_.data();
  }

  void release_buffer(std::uint32_t frames) override {
    std::uint64_t w = written_.load(std::memory_order_relaxed);
    copy_ring(w, staging_.data(), frames, /*to_ring=*/true);
    written_.store(w + frames, std::memory_order_release);
  }

  void stop() override {
    pw_thread_loop_lock(session_->loop());
    pw_stream_set_active(stream_, false);
    pw_thread_loop_unlock(session_->loop());
  }

 private:
  // Copies `frames` frames between `flat` and the ring at frame position
  // `pos`, across the ring's end when needed.
  void copy_ring(std::uint64_t pos, std::uint8_t* flat, std::uint32_t frames,
                 bool to_ring) {
    const auto first = static_cast<std::uint32_t>(pos % buffer_frames_);
    const std::uint32_t head = std::min(frames, buffer_frames_ - first);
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

  // On the session's real-time thread: plays what the ring holds, pads a
  // short ring with silence and signals the render thread.
  void process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr) {
      const std::uint32_t room = d.maxsize / stride_;
      std::uint32_t frames = b->requested != 0
                                 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(b->requested, room))
                                 : room;
      const std::uint64_t r = read_.load(std::memory_order_relaxed);
      const std::uint64_t w = written_.load(std::memory_order_acquire);
      const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, w - r));
      auto* out = static_cast<std::uint8_t*>(d.data);
      copy_ring(r, out, take, /*to_ring=*/false);
      std::memset(out + std::size_t{take} * stride_, 0,
                  std::size_t{frames - take} * stride_);
      in_flight_.store(take, std::memory_order_relaxed);
      read_.store(r + take, std::memory_order_release);
      d.chunk->offset = 0;
      d.chunk->stride = static_cast<std::int32_t>(stride_);
      d.chunk->size = frames * stride_;
    }
    pw_stream_queue_buffer(stream_, b);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = write(event_, &one, sizeof one);
  }

  std::unique_ptr<Session> session_;
  MixFormat format_;
  std::uint32_t buffer_frames_;
  std::uint32_t stride_;
  std::vector<std::uint8_t> ring_;
  std::vector<std::uint8_t> staging_;
  std::atomic<std::uint64_t> written_{0};  // frames, written by the render thread
  std::atomic<std::uint64_t> read_{0};     // frames, read by process()
  std::atomic<std::uint32_t> in_flight_{0};  // frames process() handed last
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  int event_ = -1;
  bool started_ = false;
};

}  // namespace

PipeWireEndpoints::PipeWireEndpoints() {
  std::call_once(g_pw_init, [] { pw_init(nullptr, nullptr); });
}

Result<std::vector<DeviceEntry>> PipeWireEndpoints::list_render_devices() {
  auto session = Session::connect();
  if (!session) return tl::unexpected(session.error());
  Session& s = **session;
  pw_thread_loop_lock(s.loop());
  const bool ok = s.survey();
  std::vector<DeviceEntry> out;
  for (const auto& sink : s.sinks()) out.push_back({sink.name, sink.description});
  pw_thread_loop_unlock(s.loop());
  if (!ok) return tl::unexpected(AudioError::NoSession);
  return out;
}

Result<std::string> PipeWireEndpoints::default_device_id() {
  auto session = Session::connect();
  if (!session) return tl::unexpected(session.error());
  Session& s = **session;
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
  auto session = Session::connect();
  if (!session) return tl::unexpected(session.error());
  Session& s = **session;
  pw_thread_loop_lock(s.loop());
  auto fail = [&](AudioError e) -> Result<std::unique_ptr<RenderStream>> {
    pw_thread_loop_unlock(s.loop());
    return tl::unexpected(e);
  };
  if (!s.survey()) return fail(AudioError::NoSession);
  const std::optional<std::string> wanted =
      id ? std::optional<std::string>(std::string(*id)) : s.default_sink();
  if (!wanted) return fail(AudioError::NoDefaultDevice);
  const auto it = std::find_if(s.sinks().begin(), s.sinks().end(),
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
  auto stream = std::make_unique<PipeWireStream>(std::move(*session), format,
                                                 frames);
  const bool connected =
      stream->connect(id ? wanted : std::nullopt, quantum, parsed->positions);
  pw_thread_loop_unlock(s.loop());
  if (!connected) return tl::unexpected(AudioError::StreamFailed);
  return std::unique_ptr<RenderStream>(std::move(stream));
}

}  // namespace platform::audio
