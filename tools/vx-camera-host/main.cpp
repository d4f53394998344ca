// vx-camera-host: stands in for the camera frame server. Finds the camera
// server through the machine hive, activates and starts its media source,
// pulls paced samples and hands them on:
//   --y4m FILE|-      a YUV4MPEG2 stream (4:2:0 planar)
//   --png-every N     every Nth frame as frame-NNNNNN.png (into --png-dir)
//   --pipewire        a PipeWire camera node "Vantorelix Camera", named by
//                     --node-name (default vantorelix-camera, or
//                     vantorelix-camera-N when that name is taken)
// --format WxH@FPS picks one of the offered formats (1280x720@30);
// --frames N stops after N frames (default: at SIGINT or SIGTERM);
// --clsid {...} names another class. Once the first sample is out it prints
// "ready" on stdout (on stderr when the Y4M stream goes there), or on the
// descriptor --ready-fd names.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tools/vx-camera-host/camera_session.h"
#include "tools/vx-camera-host/frame_outputs.h"
#include "tools/vx-camera-host/pipewire_output.h"
#include "vcam/server/server_keys.h"

namespace {

namespace fs = std::filesystem;
using namespace tools::camera_host;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
  std::optional<std::string> y4m;
  std::uint64_t png_every = 0;
  fs::path png_dir = ".";
  bool pipewire = false;
  std::string node_name;
  Format format;
  std::uint64_t frames = 0;
  int ready_fd = -1;
  platform::com::GUID clsid = vantorelix::winmf::kVirtualCameraSourceClsid;
};

int Usage() {
  std::fputs(
      "usage: vx-camera-host [--y4m FILE|-] [--png-every N [--png-dir DIR]]\n"
      "                      [--pipewire [--node-name NAME]]\n"
      "                      [--format WxH@FPS] [--frames N] [--ready-fd FD]\n"
      "                      [--clsid {GUID}]\n",
      stderr);
  return 2;
}

bool ParseNumber(const char* s, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno || end == s || *end || s[0] == '-') return false;
  out = v;
  return true;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    std::uint64_t n = 0;
    if (a == "--pipewire") {
      o.pipewire = true;
      continue;
    }
    if (!v) return std::nullopt;
    ++i;
    if (a == "--y4m") {
      o.y4m = v;
    } else if (a == "--png-every" && ParseNumber(v, n) && n > 0) {
      o.png_every = n;
    } else if (a == "--png-dir") {
      o.png_dir = v;
    } else if (a == "--node-name" && *v) {
      o.node_name = v;
    } else if (a == "--frames" && ParseNumber(v, n)) {
      o.frames = n;
    } else if (a == "--ready-fd" && ParseNumber(v, n) && n < 1024) {
      o.ready_fd = static_cast<int>(n);
    } else if (a == "--format") {
      unsigned w = 0, h = 0, fps = 0;
      char tail = 0;
      if (std::sscanf(v, "%ux%u@%u%c", &w, &h, &fps, &tail) != 3)
        return std::nullopt;
      o.format = {w, h, fps};
    } else if (a == "--clsid") {
      auto g = platform::com::parse_guid(v);
      if (!g) return std::nullopt;
      o.clsid = *g;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

void SayReady(const Options& o) {
  const char line[] = "ready\n";
  int fd = o.ready_fd >= 0            ? o.ready_fd
           : (o.y4m && *o.y4m == "-") ? STDERR_FILENO
                                      : STDOUT_FILENO;
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  (void)!::write(fd, line, sizeof line - 1);
}

}  // namespace

int main(int argc, char** argv) {
  auto options = Parse(argc, argv);
  if (!options) return Usage();
  const Options& o = *options;
  std::signal(SIGPIPE, SIG_IGN);
  // No SA_RESTART: a signal also ends a write blocked on a full pipe.
  struct sigaction stop {};
  stop.sa_handler = OnSignal;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);

  auto server = FindServerFile(o.clsid);
  if (!server) {
    fmt::print(stderr, "vx-camera-host: {}\n", server.error());
    return 1;
  }
  std::optional<Y4mWriter> y4m;
  if (o.y4m) {
    auto w = Y4mWriter::Open(*o.y4m, o.format.fps);
    if (!w) {
      fmt::print(stderr, "vx-camera-host: {}\n", w.error());
      return 1;
    }
    y4m.emplace(std::move(*w));
  }
  auto session = CameraSession::Open(*server, o.clsid, o.format);
  if (!session) {
    fmt::print(stderr, "vx-camera-host: {}\n", session.error());
    return 1;
  }
  std::unique_ptr<PipeWireCamera> camera;
  if (o.pipewire) {
    auto c = PipeWireCamera::Open(o.node_name, o.format);
    if (!c) {
      fmt::print(stderr, "vx-camera-host: {}\n", c.error());
      return 1;
    }
    camera = std::move(*c);
  }

  int status = 0;
  Frame frame;
  for (std::uint64_t n = 0; !g_stop && (o.frames == 0 || n < o.frames); ++n) {
    if (auto r = (*session)->NextFrame(frame); !r) {
      fmt::print(stderr, "vx-camera-host: {}\n", r.error());
      status = 1;
      break;
    }
    if (y4m && !y4m->Write(frame)) break;  // the reader went away
    if (o.png_every && n % o.png_every == 0) {
      auto r = WritePng(frame, o.png_dir / fmt::format("frame-{:06}.png", n));
      if (!r) fmt::print(stderr, "vx-camera-host: {}\n", r.error());
    }
    if (camera) camera->Publish(frame);
    if (n == 0) SayReady(o);
  }
  camera.reset();
  if (!(*session)->Close())
    fmt::print(stderr, "vx-camera-host: the server still holds objects\n");
  return status;
}
