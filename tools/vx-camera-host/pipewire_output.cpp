#include "tools/vx-camera-host/pipewire_output.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "core/common/contain.h"
#include "platform/pipewire/daemon_link.h"

namespace tools::camera_host {

struct PipeWireCamera::State {
  pw_thread_loop* loop = nullptr;
  // One context for the host's life; the link's core and the stream are
  // made again after the daemon went away.
  pw_context* context = nullptr;
  std::unique_ptr<platform::pipewire::DaemonLink> link;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::string node_name;
  Format format;
  std::mutex mutex;  // guards `latest` and `has_frame`
  std::vector<std::uint8_t> latest;
  std::int64_t latest_time_100ns = 0;
  bool has_frame = false;
  std::uint64_t seq = 0;

  ~State();
};

namespace {

std::once_flag g_pw_init;

// Copies the newest frame into `b` and queues it.
void FillAndQueue(PipeWireCamera::State& s, pw_buffer* b) {
  spa_buffer* buf = b->buffer;
  spa_data& d = buf->datas[0];
  const std::uint32_t size = s.format.width * s.format.height * 3 / 2;
  std::uint32_t written = 0;
  std::int64_t time = 0;
  if (d.data && d.maxsize >= size) {
    std::lock_guard lock(s.mutex);
    if (s.has_frame) {
      std::memcpy(d.data, s.latest.data(), size);
      written = size;
      time = s.latest_time_100ns;
    }
  }
  if (auto* h = static_cast<spa_meta_header*>(spa_buffer_find_meta_data(
          buf, SPA_META_Header, sizeof(spa_meta_header)))) {
    h->pts = time * 100;
    h->flags = 0;
    h->seq = s.seq++;
    h->dts_offset = 0;
  }
  d.chunk->offset = 0;
  d.chunk->size = written;
  d.chunk->stride = static_cast<std::int32_t>(s.format.width);
  d.chunk->flags = 0;
  pw_stream_queue_buffer(s.stream, b);
}

// Pulls for a graph that another node drives; a driving stream queues its
// buffer in Publish instead.
void OnProcess(void* data) {
  auto& s = *static_cast<PipeWireCamera::State*>(data);
  if (pw_stream_is_driving(s.stream)) return;
  if (pw_buffer* b = pw_stream_dequeue_buffer(s.stream)) FillAndQueue(s, b);
}

void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto& s = *static_cast<PipeWireCamera::State*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  const int size = static_cast<int>(s.format.width * s.format.height * 3 / 2);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
      SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(static_cast<int>(s.format.width)), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) |
                               (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
      SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  pw_stream_update_params(s.stream, params, 2);
}

const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.param_changed = OnParamChanged;
  e.process = OnProcess;
  return e;
}();

// The node.name of every node the session has now: one registry listing,
// ended by a core sync. Empty when the session cannot be reached (the
// stream's own connect then says why).
std::set<std::string> SessionNodeNames() {
  struct Scan {
    pw_main_loop* loop = nullptr;
    int seq = 0;
    std::set<std::string> names;
  } scan;
  scan.loop = pw_main_loop_new(nullptr);
  if (!scan.loop) return {};
  pw_context* context =
      pw_context_new(pw_main_loop_get_loop(scan.loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  pw_registry* registry =
      core ? pw_core_get_registry(core, PW_VERSION_REGISTRY, 0) : nullptr;
  if (registry) {
    pw_registry_events registry_events{};
    registry_events.version = PW_VERSION_REGISTRY_EVENTS;
    registry_events.global = [](void* data, std::uint32_t, std::uint32_t,
                                const char* type, std::uint32_t,
                                const spa_dict* props) {
      if (!props || std::string_view(type) != PW_TYPE_INTERFACE_Node) return;
      if (const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME))
        core::contain([&] { static_cast<Scan*>(data)->names.insert(name); });
    };
    pw_core_events core_events{};
    core_events.version = PW_VERSION_CORE_EVENTS;
    core_events.done = [](void* data, std::uint32_t id, int seq) {
      auto& s = *static_cast<Scan*>(data);
      if (id == PW_ID_CORE && seq == s.seq) pw_main_loop_quit(s.loop);
    };
    core_events.error = [](void* data, std::uint32_t id, int, int,
                           const char*) {
      if (id == PW_ID_CORE) pw_main_loop_quit(static_cast<Scan*>(data)->loop);
    };
    spa_hook registry_listener{}, core_listener{};
    pw_registry_add_listener(registry, &registry_listener, &registry_events,
                             &scan);
    pw_core_add_listener(core, &core_listener, &core_events, &scan);
    scan.seq = pw_core_sync(core, PW_ID_CORE, 0);
    pw_main_loop_run(scan.loop);
    spa_hook_remove(&core_listener);
    spa_hook_remove(&registry_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  }
  if (core) pw_core_disconnect(core);
  if (context) pw_context_destroy(context);
  pw_main_loop_destroy(scan.loop);
  return std::move(scan.names);
}

void DropStream(PipeWireCamera::State& s) {
  if (s.stream) pw_stream_destroy(s.stream);
  s.stream = nullptr;
}

// Makes the node on `core`, with the same name and properties each time.
// Runs before the loop starts or on it.
core::Expected<void, std::string> MakeStream(PipeWireCamera::State& s,
                                             pw_core* core) {
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
      PW_KEY_NODE_NAME, s.node_name.c_str(), PW_KEY_NODE_DESCRIPTION,
      kNodeDescription, nullptr);
  // The name is the first free one, so whoever started this host finds
  // its node by the process.
  pw_properties_setf(props, PW_KEY_APP_PROCESS_ID, "%d",
                     static_cast<int>(::getpid()));
  s.stream = pw_stream_new(core, "vx-camera-host", props);
  if (!s.stream)
    return core::unexpected(std::string("cannot make a PipeWire stream"));
  pw_stream_add_listener(s.stream, &s.listener, &kEvents, &s);

  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  // SPA_RECTANGLE and SPA_FRACTION are compound literals: named locals.
  spa_rectangle size = SPA_RECTANGLE(s.format.width, s.format.height);
  spa_fraction rate = SPA_FRACTION(s.format.fps, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_Fraction(&rate)));
  int r =
      pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        static_cast<pw_stream_flags>(
                            PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
                        params, 1);
  if (r < 0) {
    DropStream(s);
    return core::unexpected(
        std::string("cannot connect the PipeWire stream: ") +
        std::strerror(-r));
  }
  return {};
}

}  // namespace

PipeWireCamera::State::~State() {
  if (loop) pw_thread_loop_stop(loop);
  DropStream(*this);
  link.reset();
  if (context) pw_context_destroy(context);
  if (loop) pw_thread_loop_destroy(loop);
}

std::string FreeNodeName(const std::set<std::string>& taken) {
  std::string name = kNodeName;
  for (unsigned n = 2; taken.count(name); ++n)
    name = std::string(kNodeName) + "-" + std::to_string(n);
  return name;
}

core::Expected<std::unique_ptr<PipeWireCamera>, std::string>
PipeWireCamera::Open(std::string node_name, Format format) {
  std::call_once(g_pw_init, [] { pw_init(nullptr, nullptr); });
  if (node_name.empty()) node_name = FreeNodeName(SessionNodeNames());
  auto s = std::make_unique<State>();
  s->node_name = std::move(node_name);
  s->format = format;
  s->latest.resize(std::size_t{format.width} * format.height * 3 / 2);
  s->loop = pw_thread_loop_new("vx-camera-host", nullptr);
  if (!s->loop)
    return core::unexpected(std::string("cannot make a PipeWire loop"));
  pw_loop* loop = pw_thread_loop_get_loop(s->loop);
  s->context = pw_context_new(loop, nullptr, 0);
  if (!s->context)
    return core::unexpected(std::string("cannot make a PipeWire context"));
  s->link =
      std::make_unique<platform::pipewire::DaemonLink>(s->loop, s->context);
  // A daemon missing at the start is an error; one that goes away later
  // is waited for.
  if (!s->link->connect())
    return core::unexpected(std::string("cannot reach PipeWire: ") +
                            std::strerror(errno));
  if (auto r = MakeStream(*s, s->link->core()); !r)
    return core::unexpected(r.error());
  State* state = s.get();
  s->link->follow({.who = "vx-camera-host",
                   .serving = "serving " + s->node_name,
                   .attach =
                       [state](pw_core* core) {
                         return MakeStream(*state, core).has_value();
                       },
                   .detach = [state] { DropStream(*state); }});
  if (pw_thread_loop_start(s->loop) < 0)
    return core::unexpected(std::string("cannot start the PipeWire loop"));
  return std::unique_ptr<PipeWireCamera>(new PipeWireCamera(std::move(s)));
}

PipeWireCamera::PipeWireCamera(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

PipeWireCamera::~PipeWireCamera() = default;

void PipeWireCamera::Publish(const Frame& frame) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    std::memcpy(s.latest.data(), frame.nv12.data(),
                std::min(s.latest.size(), frame.nv12.size()));
    s.latest_time_100ns = frame.time_100ns;
    s.has_frame = true;
  }
  pw_thread_loop_lock(s.loop);
  // No stream while the daemon is away: the frame waits in `latest`.
  if (s.stream && pw_stream_is_driving(s.stream)) {
    // The trigger hands out what is queued now; the process callback it
    // also schedules runs later, on the loop thread, so a buffer filled
    // there went out a cycle, one camera frame, late. With the pool empty
    // the trigger still runs: it is what takes back the consumed buffers.
    if (pw_buffer* b = pw_stream_dequeue_buffer(s.stream)) FillAndQueue(s, b);
    pw_stream_trigger_process(s.stream);
  }
  pw_thread_loop_unlock(s.loop);
}

}  // namespace tools::camera_host
