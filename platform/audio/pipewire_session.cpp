/*
 * Turns PipeWire's asynchronous protocol into calls that return answers. connect() starts the loop
 * thread and the core connection; survey() binds the registry, whose globals fill the sink list
 * and lead to the metadata objects that name the default sink and the period; sink_format() binds
 * one node through that registry, so it needs survey() first. Callbacks run on the loop thread and
 * write members the caller reads, which is why callers hold the loop lock. roundtrip() is the
 * barrier between sending requests and reading what the callbacks stored.
 */
#include "platform/audio/pipewire_session.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/common/contain.h"

namespace platform::audio {

namespace {

// Waits of the session's replies; a session that does not answer within this
// counts as gone.
constexpr int REPLY_WAIT_SECONDS = 3;
constexpr std::uint32_t FALLBACK_QUANTUM = 1024;

std::optional<std::string> dict_text(const spa_dict* props, const char* key) {
  if (props == nullptr) return std::nullopt;
  const char* v = spa_dict_lookup(props, key);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Returns 0 for absent, malformed or too large text, which quantum() reads as not set: "512" gives
// 512, "4294967296" gives 0. Digits followed by other text still count.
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
    // The raw token still has its quotes and escapes, so decoding cannot outgrow it: "ab" with its
    // quotes is 4 bytes, the buffer 5, and the trim below leaves 2.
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

}  // namespace

// Collects the properties in whatever order they come and judges them at the end: only raw audio
// with at least one channel is accepted. Format, rate and positions may stay at their defaults, so
// a result can carry a rate of 0.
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
        const std::uint32_t n =
            spa_pod_copy_array(v, SPA_TYPE_Id, pos, SPA_AUDIO_MAX_CHANNELS);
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

void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

Result<std::unique_ptr<PipeWireSession>> PipeWireSession::connect() {
  init_pipewire();
  // Owned from here on, so an early return runs the destructor on the half-built session; started_
  // tells it whether there is a thread to stop.
  auto s = std::unique_ptr<PipeWireSession>(new PipeWireSession());
  s->loop_ = pw_thread_loop_new("vx-audio-pw", nullptr);
  if (s->loop_ == nullptr) return tl::unexpected(AudioError::NoSession);
  s->context_ = pw_context_new(pw_thread_loop_get_loop(s->loop_), nullptr, 0);
  if (s->context_ == nullptr) return tl::unexpected(AudioError::NoSession);
  if (pw_thread_loop_start(s->loop_) < 0) {
    return tl::unexpected(AudioError::NoSession);
  }
  s->started_ = true;
  pw_thread_loop_lock(s->loop_);
  s->link_ =
      std::make_unique<platform::pipewire::DaemonLink>(s->loop_, s->context_);
  if (!s->link_->connect()) {
    // Unlock before the return destroys the session: its destructor joins the loop thread, which
    // could not finish while this thread held the lock.
    pw_thread_loop_unlock(s->loop_);
    return tl::unexpected(AudioError::NoSession);
  }
  // The hook keeps a pointer to this table, so it has to outlive the call and is static; the same
  // holds for the other event tables here.
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.info = [](void* data, const pw_core_info* info) {
      auto* self = static_cast<PipeWireSession*>(data);
      if (info->props == nullptr) return;
      if (auto q = parse_u32(
              spa_dict_lookup(info->props, "default.clock.quantum"))) {
        self->default_quantum_ = q;
      }
    };
    e.done = [](void* data, std::uint32_t id, int seq) {
      auto* self = static_cast<PipeWireSession*>(data);
      // Only the reply to the latest sync counts; a late answer to one that timed out carries
      // another number.
      if (id == PW_ID_CORE && seq == self->pending_seq_) {
        self->done_seq_ = seq;
        pw_thread_loop_signal(self->loop_, false);
      }
    };
    e.error = [](void* data, std::uint32_t id, int, int, const char*) {
      auto* self = static_cast<PipeWireSession*>(data);
      if (id == PW_ID_CORE) {
        self->broken_ = true;
        pw_thread_loop_signal(self->loop_, false);
      }
    };
    return e;
  }();
  pw_core_add_listener(s->core(), &s->core_listener_, &core_events, s.get());
  s->core_listened_ = true;
  pw_thread_loop_unlock(s->loop_);
  return s;
}

// Order matters: following ends first so no reconnect starts, proxies go while their connection
// still exists, and the thread is stopped with the lock released. Only then are the link, the
// context and the loop freed, users before what they use.
PipeWireSession::~PipeWireSession() {
  if (loop_ != nullptr && started_) {
    pw_thread_loop_lock(loop_);
    if (link_) {
      link_->stop_following();
      clear_proxies();
      link_->disconnect();
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  link_.reset();
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

void PipeWireSession::follow_restarts(
    platform::pipewire::DaemonLink::Owner owner) {
  // The move into the capture happens before the assignment, so the wrapper holds the owner's
  // callback and not itself.
  owner.detach = [this, detach = std::move(owner.detach)] {
    detach();
    // Proxies of a connection that is gone.
    clear_proxies();
  };
  link_->follow(std::move(owner));
}

// The server answers in order, so the reply to this sync arrives after the events of earlier
// requests. The caller's lock keeps that reply from being handled until the wait releases it, so
// the signal cannot be missed. The loop covers wake-ups for other reasons, after which the 3 s
// start afresh. Once broken_ is set, nothing clears it.
bool PipeWireSession::roundtrip() {
  pending_seq_ = pw_core_sync(core(), PW_ID_CORE, pending_seq_);
  while (done_seq_ != pending_seq_ && !broken_) {
    if (pw_thread_loop_timed_wait(loop_, REPLY_WAIT_SECONDS) != 0) {
      return false;
    }
  }
  return !broken_;
}

// Takes a snapshot: no removal handler is installed, so sinks() keeps a sink that disappears
// later. The registry stays bound for sink_format().
bool PipeWireSession::survey() {
  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type,
                  std::uint32_t, const spa_dict* props) {
      core::contain(
          [&] { static_cast<PipeWireSession*>(data)->on_global(id, type, props); });
    };
    return e;
  }();
  registry_ = pw_core_get_registry(core(), PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return false;
  pw_registry_add_listener(registry_, &registry_listener_, &registry_events,
                           this);
  // The first answer lists the globals; the second carries the metadata
  // bound while the first was read.
  return roundtrip() && roundtrip();
}

const std::optional<std::string>& PipeWireSession::default_sink() const {
  return default_sink_;
}

// Zero means not set at each level: forced 0, configured 256 and core default 1024 give 256.
std::uint32_t PipeWireSession::quantum() const {
  if (force_quantum_ != 0) return force_quantum_;
  if (settings_quantum_ != 0) return settings_quantum_;
  return default_quantum_ != 0 ? default_quantum_ : FALLBACK_QUANTUM;
}

std::optional<ParsedFormat> PipeWireSession::sink_format(std::uint32_t global) {
  auto* node = static_cast<pw_node*>(pw_registry_bind(
      registry_, global, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
  if (node == nullptr) return std::nullopt;
  static const pw_node_events node_events = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.param = [](void* data, int, std::uint32_t id, std::uint32_t,
                 std::uint32_t, const spa_pod* param) {
      auto* self = static_cast<PipeWireSession*>(data);
      auto f = parse_format(param);
      // A format that is not raw audio is passed over; of several usable EnumFormat entries the
      // first is kept.
      if (!f) return;
      if (id == SPA_PARAM_Format && !self->format_) self->format_ = f;
      if (id == SPA_PARAM_EnumFormat && !self->enum_format_) {
        self->enum_format_ = f;
      }
    };
    return e;
  }();
  spa_hook listener{};
  // Clears what an earlier call left, since the handler does not overwrite a stored format.
  format_.reset();
  enum_format_.reset();
  pw_node_add_listener(node, &listener, &node_events, this);
  pw_node_enum_params(node, 0, SPA_PARAM_Format, 0, UINT32_MAX, nullptr);
  pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
  const bool answered = roundtrip();
  // The hook lives on this stack frame, so it has to be unlinked before returning, even after a
  // failed round trip.
  spa_hook_remove(&listener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node));
  if (!answered) return std::nullopt;
  return format_ ? format_ : enum_format_;
}

void PipeWireSession::on_global(std::uint32_t id, const char* type,
                                const spa_dict* props) {
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* cls =
        props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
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
  // Its entry first: a proxy once bound is always kept, and destroyed with
  // the rest.
  metadata_.push_back({nullptr, spa_hook{}});
  auto* md = static_cast<pw_metadata*>(pw_registry_bind(
      registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
  if (md == nullptr) {
    // clear_proxies() destroys the proxy of every entry, so none may stay null.
    metadata_.pop_back();
    return;
  }
  metadata_.back().proxy = md;
  static const pw_metadata_events metadata_events = [] {
    pw_metadata_events e{};
    e.version = PW_VERSION_METADATA_EVENTS;
    e.property = [](void* data, std::uint32_t subject, const char* key,
                    const char*, const char* value) {
      core::contain(
          [&] { static_cast<PipeWireSession*>(data)->on_metadata(subject, key, value); });
      return 0;
    };
    return e;
  }();
  pw_metadata_add_listener(md, &metadata_.back().listener, &metadata_events,
                           this);
}

// Takes only properties of the core subject, which are session-wide. A null value, sent when a
// property is removed, resets the member to nullopt or 0.
void PipeWireSession::on_metadata(std::uint32_t subject, const char* key,
                                  const char* value) {
  if (subject != PW_ID_CORE || key == nullptr) return;
  if (std::strcmp(key, "default.audio.sink") == 0) {
    default_sink_ = name_of_json(value);
  } else if (std::strcmp(key, "clock.force-quantum") == 0) {
    force_quantum_ = parse_u32(value);
  } else if (std::strcmp(key, "clock.quantum") == 0) {
    settings_quantum_ = parse_u32(value);
  }
}

// Each hook is unlinked before the proxy it listens to is destroyed. Members are reset on the way,
// so a second call, as from the destructor after a detach, does nothing.
void PipeWireSession::clear_proxies() {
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
  if (core_listened_) spa_hook_remove(&core_listener_);
  core_listened_ = false;
}

}  // namespace platform::audio
