// vcam_pw_consumer: a camera consumer for the end-to-end tests. Links a
// PipeWire input stream to the node named by --target (never to another
// one: node.dont-reconnect), takes NV12 frames of --width × --height and
// writes the first --frames of them, without row padding, to --dump. With
// --latency it also prints, per frame, the microseconds between the
// monotonic time its writer put in its first 8 bytes and its arrival. With
// --arrivals it prints each frame's arrival time ("arrival_ns N", the
// CLOCK_MONOTONIC time), and with --row Y the dump holds only luma row Y of
// each frame: enough for a reader that tells frames apart by a mark drawn
// across that row, over many frames.
// Exits 0 once all frames came, 1 at --timeout seconds, 2 when the stream
// cannot be made.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct App {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  std::uint32_t width = 1280, height = 720, want = 30, got = 0;
  std::FILE* dump = nullptr;
  bool latency = false;
  bool arrivals = false;
  // The one luma row each frame's dump holds; none: the whole frame.
  std::int64_t row = -1;
  std::vector<std::uint8_t> packed;
  spa_video_info_raw format{};
};

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void OnProcess(void* data) {
  auto& a = *static_cast<App*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(a.stream);
  if (!b) return;
  const std::int64_t now = MonotonicNs();
  spa_data& d = b->buffer->datas[0];
  const std::size_t size = std::size_t{a.width} * a.height * 3 / 2;
  if (d.data && d.chunk->size >= size && a.got < a.want) {
    const auto* p = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    const std::uint32_t stride =
        d.chunk->stride > 0 ? static_cast<std::uint32_t>(d.chunk->stride)
                            : a.width;
    for (std::uint32_t y = 0; y < a.height + a.height / 2; ++y)
      std::memcpy(&a.packed[std::size_t{y} * a.width],
                  p + std::size_t{y} * stride, a.width);
    if (a.dump && a.row >= 0)
      std::fwrite(&a.packed[std::size_t(a.row) * a.width], 1, a.width, a.dump);
    else if (a.dump)
      std::fwrite(a.packed.data(), 1, size, a.dump);
    if (a.arrivals) std::printf("arrival_ns %lld\n", (long long)now);
    if (a.latency) {
      std::int64_t written = 0;
      std::memcpy(&written, a.packed.data(), sizeof written);
      std::printf("latency_us %lld\n", (long long)((now - written) / 1000));
    }
    ++a.got;
  }
  pw_stream_queue_buffer(a.stream, b);
  if (a.got >= a.want) pw_main_loop_quit(a.loop);
}

void OnParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto& a = *static_cast<App*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  spa_format_video_raw_parse(param, &a.format);
}

const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.param_changed = OnParamChanged;
  e.process = OnProcess;
  return e;
}();

}  // namespace

int main(int argc, char** argv) {
  App a;
  std::string target;
  double timeout = 10;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--latency") {
      a.latency = true;
      continue;
    }
    if (k == "--arrivals") {
      a.arrivals = true;
      continue;
    }
    ++i;
    if (k == "--target")
      target = v;
    else if (k == "--frames")
      a.want = static_cast<std::uint32_t>(std::atoi(v));
    else if (k == "--width")
      a.width = static_cast<std::uint32_t>(std::atoi(v));
    else if (k == "--height")
      a.height = static_cast<std::uint32_t>(std::atoi(v));
    else if (k == "--timeout")
      timeout = std::atof(v);
    else if (k == "--row")
      a.row = std::atoll(v);
    else if (k == "--dump")
      a.dump = std::fopen(v, "wb");
  }
  if (target.empty() || a.row >= std::int64_t{a.height}) return 2;
  a.packed.resize(std::size_t{a.width} * a.height * 3 / 2);
  pw_init(&argc, &argv);
  a.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(a.loop);
  spa_source* stop = pw_loop_add_timer(
      loop,
      [](void* d, std::uint64_t) {
        std::fputs("vcam_pw_consumer: timeout\n", stderr);
        pw_main_loop_quit(static_cast<App*>(d)->loop);
      },
      &a);
  timespec v{static_cast<time_t>(timeout), 0}, iv{};
  pw_loop_update_timer(loop, stop, &v, &iv, false);

  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
      PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, target.c_str(),
      PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
  a.stream =
      pw_stream_new_simple(loop, "vcam-pw-consumer", props, &kEvents, &a);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle size = SPA_RECTANGLE(a.width, a.height);
  spa_fraction rate = SPA_FRACTION(30, 1), rmin = SPA_FRACTION(0, 1),
               rmax = SPA_FRACTION(1000, 1);
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &rmin, &rmax)));
  if (pw_stream_connect(
          a.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                       PW_STREAM_FLAG_MAP_BUFFERS |
                                       PW_STREAM_FLAG_DONT_RECONNECT),
          params, 1) < 0)
    return 2;
  pw_main_loop_run(a.loop);
  const bool ok = a.got == a.want && a.format.format == SPA_VIDEO_FORMAT_NV12 &&
                  a.format.size.width == a.width &&
                  a.format.size.height == a.height;
  std::fprintf(stderr, "vcam_pw_consumer: %u of %u frames\n", a.got, a.want);
  if (a.dump) std::fclose(a.dump);
  pw_stream_destroy(a.stream);
  pw_main_loop_destroy(a.loop);
  pw_deinit();
  return ok ? 0 : 1;
}
