// The road bench's latency half. A 1080p30 clip whose frames carry their
// own number (a band of bright and dark blocks: the number, then a 24-bit
// check of it) is pushed by vx-phone, which prints each push's
// CLOCK_MONOTONIC time (shared by every process on the machine). The studio is
// put together here as the runner puts it (the controller with the core
// found by the studio's loader, libvx_texture_plugin.so registered through
// its C export, on the headless engine); its virtual camera starts
// vx-camera-host through the camera library, whose PipeWire node a camera
// consumer reads, printing each frame's arrival time and the band's row.
// (The set-up is done beforehand by vx-regsvr into the bench's own hives, as
// the elevated set-up leaves them; the studio then starts its camera itself.)
// Single layout, watermark and effects off, as a fresh studio starts.
// Each picture's first arrival, less the push of that frame, is the road;
// the bench also watches the frame ring, to split it there.
// The window's own painting is not on this road, and driving its camera
// set-up and switch would mean clicking by screen coordinates; the picture
// road behind them is the same code.
//
// Beside it, measured in the same run on the same clip:
//   link    raw QUIC datagrams over loopback, one frame's bytes per batch,
//           one way (send to the last datagram read), at 30 fps;
//   decode  libavcodec with our decoder's settings, per frame;
//   pacing  one frame interval of the camera host (33.3 ms at 30 fps).
// The target: road p99 <= link p99 + decode p99 + one interval + 5 ms.
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QApplication>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/client/desktop_core_client.h"
#include "app/controller/desktop_studio_controller.h"
#include "app/texture/vx_texture.h"
#include "app/update/desktop_update_prefs.h"
#include "app/update/desktop_update_service.h"
#include "bench/raw_link.h"
#include "bench/road_bench.h"
#include "platform/embedding/headless_engine.h"
#include "platform/embedding/plugin_registrar.h"
#include "platform/shm/ring_path.h"
#include "plugin/ring/frame_ring_format.h"
#include "tests/e2e/camera_hosts.h"
#include "tests/e2e/desktop_process.h"
#include "tests/e2e/phone_process.h"
#include "tools/vx-phone/clip.h"

namespace road_bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using app::controller::DesktopStudioController;

// The clip: 1920x1080 at 30 fps, 240 numbered frames (8 s, looped by the
// phone), a key frame each second as a phone sends them.
constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 30;
constexpr int kClipFrames = 240;
// Blocks across the band: the number's bits, then those of its check. A
// P-frame decoded on the wrong reference (after a dropped frame) shows a
// mix of two frames' blocks; a check that is not linear in the bits (a
// complement would be) makes such a mix unreadable instead of another
// number.
constexpr int kBits = 8, kCheckBits = 24, kBlocks = kBits + kCheckBits;
constexpr std::uint32_t kBlockW = kW / kBlocks, kBandH = 240;
// The camera's picture (the host's default format) and the row read off it:
// the middle of the band once scaled.
constexpr std::uint32_t kCamW = 1280, kCamH = 720, kCamRow = kBandH * kCamH / kH / 2;
// 20 s of camera frames.
constexpr int kCameraFrames = 600;
constexpr double kFrameIntervalMs = 1000.0 / kFps;

std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::uint32_t check_of(int n) {
  std::uint64_t z = static_cast<std::uint64_t>(n) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) & ((1u << kCheckBits) - 1));
}

// Bit b of frame n's band, most significant first.
bool band_bit(int n, int b) {
  return b < kBits ? (n >> (kBits - 1 - b)) & 1
                   : (check_of(n) >> (kCheckBits - 1 - (b - kBits))) & 1;
}

// Frame n as planar 4:2:0: the band, then a pattern that moves every frame
// so that the encoder and the decoders have real work below it.
void draw_frame(int n, std::vector<std::uint8_t>& f, const std::vector<int>& wave) {
  std::uint8_t* y = f.data();
  std::uint8_t* u = y + std::size_t{kW} * kH;
  std::uint8_t* v = u + std::size_t{kW} * kH / 4;
  const auto period = static_cast<int>(wave.size());
  for (std::uint32_t x = 0; x < kW; ++x) {
    y[x] = band_bit(n, static_cast<int>(x / kBlockW)) ? 235 : 16;
  }
  for (std::uint32_t r = 1; r < kBandH; ++r) std::memcpy(y + std::size_t{r} * kW, y, kW);
  for (std::uint32_t r = kBandH; r < kH; ++r) {
    std::uint8_t* row = y + std::size_t{r} * kW;
    const int* a = &wave[(r * 2 + 5 * n) % period];
    for (std::uint32_t x = 0; x < kW; ++x)
      row[x] = static_cast<std::uint8_t>(
          128 + wave[(x * 3 + 7 * n) % period] / 2 + a[0] / 3 + ((x ^ r) & 7));
  }
  for (std::uint32_t r = 0; r < kH / 2; ++r) {
    for (std::uint32_t x = 0; x < kW / 2; ++x) {
      const std::size_t at = std::size_t{r} * (kW / 2) + x;
      const bool band = r < kBandH / 2;
      u[at] = band ? 128 : static_cast<std::uint8_t>(128 + wave[(x + 3 * n) % period] / 3);
      v[at] = band ? 128 : static_cast<std::uint8_t>(128 + wave[(r * 3 + 2 * n) % period] / 3);
    }
  }
}

// Encodes the clip with libx264: no B frames, a key frame (with its
// parameter sets) every second.
bool make_clip(const fs::path& clip) {
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s " +
      fmt::format("{}x{} -r {}", kW, kH, kFps) +
      " -i - -c:v libx264 -preset veryfast -crf 20 -bf 0 -g 30 -keyint_min 30 "
      "-sc_threshold 0 -x264-params repeat-headers=1 -threads 3 -f h264 '" +
      clip.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (p == nullptr) return false;
  std::vector<int> wave(997);
  for (std::size_t i = 0; i < wave.size(); ++i)
    wave[i] = static_cast<int>(std::lround(90 * std::sin(2 * M_PI * double(i) / 997 * 7)));
  std::vector<std::uint8_t> f(std::size_t{kW} * kH * 3 / 2);
  bool ok = true;
  for (int n = 0; n < kClipFrames && ok; ++n) {
    draw_frame(n, f, wave);
    ok = std::fwrite(f.data(), 1, f.size(), p) == f.size();
  }
  return ::pclose(p) == 0 && ok;
}

// The number in a luma row across the band of a picture `width` wide, or
// nullopt when a block is neither clearly bright nor clearly dark or the
// check disagrees.
std::optional<int> frame_number(const std::uint8_t* row, std::uint32_t width) {
  const std::uint32_t w = width / kBlocks;
  int bits[kBlocks];
  for (int b = 0; b < kBlocks; ++b) {
    const std::uint32_t c = b * w + w / 2;
    int bright = 0, dark = 0;
    for (std::uint32_t x : {c - w / 4, c, c + w / 4}) {
      bright += row[x] > 170;
      dark += row[x] < 80;
    }
    if (bright != 3 && dark != 3) return std::nullopt;
    bits[b] = bright == 3;
  }
  int n = 0;
  for (int b = 0; b < kBits; ++b) n = n * 2 + bits[b];
  if (n >= kClipFrames) return std::nullopt;
  for (int b = kBits; b < kBlocks; ++b)
    if (bits[b] != band_bit(n, b)) return std::nullopt;
  return n;
}

// Answers "no update" without a request.
class NoUpdates : public app::update::DesktopUpdateService {
 public:
  void checkForUpdate(std::function<void(std::optional<app::update::DesktopUpdateInfo>)> done) override {
    done(std::nullopt);
  }
  void downloadAndLaunchUpdate(const app::update::DesktopUpdateInfo&,
                               std::function<void(QString)> done) override {
    done(QString());
  }
};

// Registers libvx_texture_plugin.so as the runner does: its C export under
// the runner's registrar name. The library stays loaded.
bool register_texture_plugin(platform::embedding::Engine& engine) {
  void* lib = ::dlopen(VX_TEXTURE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "road_bench: %s\n", ::dlerror());
    return false;
  }
  auto reg = reinterpret_cast<void (*)(VxPluginRegistrarRef)>(
      ::dlsym(lib, "VxTexturePluginCApiRegisterWithRegistrar"));
  if (reg == nullptr) return false;
  reg(engine.GetRegistrarForPlugin("VxTexturePluginCApi"));
  return true;
}

// Runs Qt's events and the engine's tasks until `done` or `timeout`.
bool pump_until(platform::embedding::HeadlessEngine& engine, const std::function<bool()>& done,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    engine.RunPending();
    if (done()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// A private session of scripts/services/pipewire.sh when the run has none.
struct PipeWireSession {
  fs::path dir;
  bool started = false;
  PipeWireSession() {
    if (const char* r = std::getenv("VX_PIPEWIRE_RUNNING"); r && std::string(r) == "1") return;
    dir = temp_dir("pipewire");
    const std::string cmd = "'" VX_PIPEWIRE_SH "' start '" + dir.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    started = true;
    std::ifstream env(dir / "env");
    for (std::string line; std::getline(env, line);) {
      if (line.rfind("export ", 0) == 0) line = line.substr(7);
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      ::setenv(line.substr(0, eq).c_str(), value.c_str(), 1);
    }
  }
  ~PipeWireSession() {
    if (!started) return;
    const std::string cmd = "'" VX_PIPEWIRE_SH "' stop '" + dir.string() + "' >/dev/null 2>&1";
    (void)!std::system(cmd.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  bool running() const {
    const char* r = std::getenv("VX_PIPEWIRE_RUNNING");
    return r && std::string(r) == "1";
  }
};

// Watches the frame ring the plug-in writes (read-only, never waiting on its
// event, which the camera host waits on): each new frame's time and number,
// to split the road at the ring. Polls the header every millisecond.
class RingTap {
 public:
  RingTap() {
    const auto where = platform::shm::FrameRingPath(false);
    int fd = -1;
    if (where.file) fd = ::open(where.file->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fd = ::shm_open(where.name.c_str(), O_RDONLY, 0);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, plugin::ring::kFrameRingBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return;
    base_ = static_cast<const std::uint8_t*>(p);
    thread_ = std::thread([this] { watch(); });
  }
  RingTap(const RingTap&) = delete;
  RingTap& operator=(const RingTap&) = delete;
  ~RingTap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (base_) ::munmap(const_cast<std::uint8_t*>(base_), plugin::ring::kFrameRingBytes);
  }
  bool open() const { return base_ != nullptr; }
  // Stops watching; the frames seen, as (time, number), in order.
  std::vector<std::pair<std::int64_t, int>> seen() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  void watch() {
    using namespace plugin::ring;
    const auto& header = *reinterpret_cast<const FrameRingHeader*>(base_);
    std::uint64_t last = 0;
    std::vector<std::uint8_t> row;
    while (!stop_) {
      const std::uint64_t seq = LoadAcquire(header.sequence);
      if (seq != last) {
        const std::int64_t now = monotonic_ns();
        last = seq;
        const std::uint32_t k = LoadAcquire(header.latest_slot);
        const auto& slot = *reinterpret_cast<const FrameRingSlotHeader*>(base_ + SlotHeaderOffset(k));
        const std::uint32_t w = LoadAcquire(slot.width), h = LoadAcquire(slot.height),
                            stride = LoadAcquire(slot.stride);
        if (k < kFrameRingSlotCount && w == kW && h == kH && stride >= w &&
            std::size_t{stride} * (kBandH / 2 + 1) <= kFrameRingSlotBytes) {
          const std::uint8_t* luma = base_ + SlotDataOffset(k) + std::size_t{stride} * (kBandH / 2);
          row.assign(luma, luma + w);
          if (auto n = frame_number(row.data(), w)) seen_.emplace_back(now, *n);
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const std::uint8_t* base_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::pair<std::int64_t, int>> seen_;
};

struct RoadFigures {
  std::vector<double> latency_ms;
  // The same pictures split where the ring first held them.
  std::vector<double> to_ring_ms, from_ring_ms;
  std::size_t pushes = 0, camera_frames = 0, unreadable = 0, pictures = 0;
  double core_rtt_ms = 0;
};

// Pairs each picture's first arrival with the latest push of its frame
// before it.
void match(const std::vector<std::string>& phone_lines, const std::vector<std::int64_t>& arrivals,
           const std::vector<std::uint8_t>& rows,
           const std::vector<std::pair<std::int64_t, int>>& ring, RoadFigures& out) {
  std::array<std::vector<std::int64_t>, kClipFrames> pushed;
  for (const auto& l : phone_lines) {
    int unit = -1;
    long long ns = 0;
    if (std::sscanf(l.c_str(), "video pushed: %d %lld", &unit, &ns) == 2 && unit >= 0 &&
        unit < kClipFrames) {
      pushed[unit].push_back(ns);
      ++out.pushes;
    }
  }
  const std::size_t frames = std::min(arrivals.size(), rows.size() / kCamW);
  out.camera_frames = frames;
  std::optional<int> last;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto n = frame_number(&rows[i * kCamW], kCamW);
    if (!n) {
      ++out.unreadable;
      continue;
    }
    if (n == last) continue;
    last = n;
    const auto& times = pushed[*n];
    auto it = std::upper_bound(times.begin(), times.end(), arrivals[i]);
    if (it == times.begin()) continue;  // shown before this run's pushes
    const std::int64_t push = *std::prev(it);
    ++out.pictures;
    out.latency_ms.push_back(double(arrivals[i] - push) / 1e6);
    // The first ring frame of this number after the push.
    auto r = std::lower_bound(ring.begin(), ring.end(), std::make_pair(push, -1));
    while (r != ring.end() && r->first <= arrivals[i] && r->second != *n) ++r;
    if (r != ring.end() && r->first <= arrivals[i]) {
      out.to_ring_ms.push_back(double(r->first - push) / 1e6);
      out.from_ring_ms.push_back(double(arrivals[i] - r->first) / 1e6);
    }
  }
}

// The road itself; false when a step failed (said on stderr).
bool run_road(const fs::path& clip, RoadFigures& out) {
  PipeWireSession session;
  if (!session.running()) {
    std::fprintf(stderr, "road_bench: no PipeWire session\n");
    return false;
  }
  vx_test::DesktopSandbox box("road-latency");
  box.apply();
  // The session's runtime folder, not the sandbox's, for its clients.
  if (const char* run = std::getenv("PIPEWIRE_RUNTIME_DIR")) ::setenv("XDG_RUNTIME_DIR", run, 1);
  ::setenv("VX_FFI_DIR", VX_FFI_BUILD_DIR, 1);

  // The camera server registered in the sandbox's hives, as the one-time
  // set-up leaves it.
  const pid_t reg = spawn({VX_REGSVR_PATH, "-s", VX_VCAM_COM_PATH}, {}, box.root() / "regsvr.log");
  if (wait_exit(reg, 30s).value_or(-1) != 0) {
    stop(reg, 1s);
    std::fprintf(stderr, "road_bench: vx-regsvr failed\n");
    return false;
  }

  static int qt_argc = 1;
  static char qt_name[] = "road_bench";
  static char* qt_argv[] = {qt_name, nullptr};
  // Lives until the process ends, as the core does.
  if (QCoreApplication::instance() == nullptr) new QApplication(qt_argc, qt_argv);

  auto engine = std::make_unique<platform::embedding::HeadlessEngine>();
  if (!register_texture_plugin(engine->engine())) return false;
  auto prefs = std::make_shared<app::update::FileDesktopUpdatePrefs>();
  prefs->saveAutoCheck(false);
  auto controller = std::make_unique<DesktopStudioController>(app::controller::StudioServices{
      std::make_shared<app::client::NuvicDesktopCoreClient>(),
      std::make_shared<app::texture::MethodChannelVxTexture>(engine->messenger()),
      std::make_shared<NoUpdates>(), prefs});
  DesktopStudioController& c = *controller;
  std::unique_ptr<vx_test::PhoneProcess> phone;
  pid_t consumer = -1;
  bool ok = false;
  // Every way out ends the phone and the consumer and lets the controller
  // switch the camera off before the engine goes.
  bool phone_ended = false;
  auto end_phone = [&] {
    if (!phone || phone_ended) return;
    phone_ended = true;
    phone->signal(SIGTERM);
    if (!phone->wait_exit(15s)) phone->signal(SIGKILL);
  };
  auto finish = [&] {
    if (consumer > 0) stop(consumer, 2s);
    end_phone();
    controller.reset();
    engine.reset();
    return ok;
  };

  auto boot = c.bootstrap();
  if (!pump_until(*engine, [&] { return boot.done(); }, 60s) || c.state().errorMessage ||
      !c.state().pairingQr) {
    std::fprintf(stderr, "road_bench: the studio did not start: %s\n",
                 c.state().errorMessage ? c.state().errorMessage->toStdString().c_str() : "");
    return finish();
  }
  const std::string qr = c.state().pairingQr->qrPayload.toStdString();

  // With the set-up done, the studio switches its camera on as it starts.
  std::vector<pid_t> hosts;
  if (!pump_until(*engine, [&] {
        hosts = vx_test::camera_host_children();
        return hosts.size() == 1;
      }, 30s)) {
    std::fprintf(stderr, "road_bench: the virtual camera did not start: %s\n",
                 c.state().statusBanner ? c.state().statusBanner->toStdString().c_str() : "");
    return finish();
  }
  std::string node;
  if (!pump_until(*engine, [&] {
        node = vx_test::camera_node_of(hosts.front()).value_or("");
        return !node.empty();
      }, 30s)) {
    std::fprintf(stderr, "road_bench: the camera host serves no node\n");
    return finish();
  }

  const fs::path home = box.root() / "phone";
  phone = std::make_unique<vx_test::PhoneProcess>(
      std::vector<std::string>{"pair", qr, "--name", "Road Phone", "--storage",
                               (home / "store").string(), "--video", clip.string(), "--fps",
                               std::to_string(kFps), "--loop", "--push-times"},
      home);
  if (!phone->started() ||
      !pump_until(*engine, [&] { return phone->wait_line("connected: Streaming", 0ms).has_value(); },
                  30s)) {
    std::fprintf(stderr, "road_bench: the phone did not connect:\n%s\n",
                 phone->transcript().c_str());
    return finish();
  }
  auto single = c.setMultiCamLayout(QStringLiteral("single"));
  // Warm: the decoder past its first key frame, the camera on its pace.
  pump_until(*engine, [] { return false; }, 2s);
  if (!single.done() || !c.state().session || c.state().session->layoutMode != QLatin1String("single")) {
    std::fprintf(stderr, "road_bench: the layout is not single\n");
    return finish();
  }

  RingTap tap;
  if (!tap.open()) std::fprintf(stderr, "road_bench: cannot watch the frame ring\n");
  const fs::path rows = box.root() / "rows.bin", stamps = box.root() / "arrivals.txt";
  const int stamps_fd = ::open(stamps.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  consumer = spawn_to_fd({VCAM_PW_CONSUMER_PATH, "--target", node, "--width",
                          std::to_string(kCamW), "--height", std::to_string(kCamH), "--frames",
                          std::to_string(kCameraFrames), "--arrivals", "--row",
                          std::to_string(kCamRow), "--dump", rows.string(), "--timeout", "45"},
                         {}, stamps_fd);
  ::close(stamps_fd);
  std::optional<int> consumed;
  pump_until(*engine, [&] { return (consumed = wait_exit(consumer, 0ms)).has_value(); }, 50s);
  if (!consumed) consumed = stop(consumer, 2s);
  consumer = -1;
  if (!c.state().connectedDevices.empty())
    out.core_rtt_ms = c.state().connectedDevices.front().rttMs;
  end_phone();

  std::vector<std::int64_t> arrivals;
  {
    std::ifstream in(stamps);
    for (std::string l; std::getline(in, l);) {
      long long ns = 0;
      if (std::sscanf(l.c_str(), "arrival_ns %lld", &ns) == 1) arrivals.push_back(ns);
    }
  }
  std::ifstream in(rows, std::ios::binary);
  const std::vector<std::uint8_t> row_bytes((std::istreambuf_iterator<char>(in)), {});
  match(phone->lines(), arrivals, row_bytes, tap.seen(), out);
  if (*consumed != 0)
    std::fprintf(stderr, "road_bench: the camera consumer ended with %d after %zu frames\n",
                 *consumed, arrivals.size());
  ok = !out.latency_ms.empty();
  if (!ok) std::fprintf(stderr, "road_bench: no numbered picture reached the consumer\n");
  return finish();
}

// libavcodec on the clip with our decoder's settings (one thread, low
// delay): each frame's send and receive, over `passes` passes.
std::vector<double> decode_times(const std::vector<vx_phone::AccessUnit>& units, int passes) {
  std::vector<double> out;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return out;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (int pass = 0; pass < passes; ++pass) {
    for (const auto& u : units) {
      const auto t0 = Clock::now();
      av_new_packet(pkt, static_cast<int>(u.bytes.size()));
      std::memcpy(pkt->data, u.bytes.data(), u.bytes.size());
      if (u.keyframe) pkt->flags |= AV_PKT_FLAG_KEY;
      (void)avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      bool got = false;
      while (avcodec_receive_frame(ctx, frame) == 0) got = true;
      if (got) out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}

}  // namespace

bool latency_half() {
  const fs::path dir = temp_dir("latency");
  const fs::path clip = dir / "numbered-1080p30.h264";
  if (!make_clip(clip)) {
    std::fprintf(stderr, "road_bench: ffmpeg could not make the clip\n");
    return false;
  }
  auto bytes = vx_phone::read_file(clip.string());
  const auto units = bytes ? vx_phone::split_access_units(*bytes) : std::vector<vx_phone::AccessUnit>{};
  if (units.size() != static_cast<std::size_t>(kClipFrames)) {
    std::fprintf(stderr, "road_bench: the clip holds %zu access units, not %d\n", units.size(),
                 kClipFrames);
    return false;
  }
  std::size_t clip_bytes = 0;
  for (const auto& u : units) clip_bytes += u.bytes.size();

  RoadFigures road;
  const bool road_ok = run_road(clip, road);
  const auto decode = decode_times(units, 3);
  std::vector<double> link;
  int link_failed = 0;
  std::vector<std::size_t> frame_bytes;
  for (const auto& u : units) frame_bytes.push_back(u.bytes.size());
  const bool link_ok = raw_link::link_times(frame_bytes, kFps, 300, link, link_failed);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!road_ok || !link_ok || decode.empty() || link.empty()) {
    if (!link_ok || link.empty()) std::fprintf(stderr, "road_bench: the raw QUIC link failed\n");
    return false;
  }

  const double p50 = percentile(road.latency_ms, 0.5), p99 = percentile(road.latency_ms, 0.99);
  const double link99 = percentile(link, 0.99), decode99 = percentile(decode, 0.99);
  const double sum = link99 + decode99 + kFrameIntervalMs;
  fmt::print("road: 1920x1080 at {} fps, {} frames looped ({:.0f} KB a frame), single layout, "
             "effects off; camera {}x{}\n",
             kFps, kClipFrames, double(clip_bytes) / units.size() / 1024, kCamW, kCamH);
  fmt::print("  vx-phone push -> vx-camera-host -> PipeWire consumer   p50 {:7.2f} ms   p99 {:7.2f} ms"
             "   max {:7.2f} ms\n",
             p50, p99, percentile(road.latency_ms, 1.0));
  fmt::print("    {} pictures timed; {} pushes, {} camera frames, {} unreadable (damaged, or not "
             "the clip's)\n",
             road.pictures,
             road.pushes, road.camera_frames, road.unreadable);
  fmt::print("    split at the frame ring ({} pictures): push -> ring p50 {:.2f} p99 {:.2f} ms, "
             "ring -> consumer p50 {:.2f} p99 {:.2f} ms\n",
             road.to_ring_ms.size(), percentile(road.to_ring_ms, 0.5),
             percentile(road.to_ring_ms, 0.99), percentile(road.from_ring_ms, 0.5),
             percentile(road.from_ring_ms, 0.99));
  fmt::print("  peers (same run, same clip):\n");
  fmt::print("    link: raw QUIC datagrams on loopback, one way       p50 {:7.2f} ms   p99 {:7.2f} ms"
             "   ({} frames, {} failed; the core's own RTT figure {:.1f} ms)\n",
             percentile(link, 0.5), link99, link.size(), link_failed, road.core_rtt_ms);
  fmt::print("    decode: libavcodec, one thread, per frame           p50 {:7.2f} ms   p99 {:7.2f} ms"
             "   ({} frames)\n",
             percentile(decode, 0.5), decode99, decode.size());
  fmt::print("    pacing: one camera frame interval                               {:7.2f} ms\n",
             kFrameIntervalMs);
  fmt::print("    sum                                                             {:7.2f} ms\n", sum);
  fmt::print("  road p99 {:.2f} ms vs sum + 5 = {:.2f} ms (target: {}), ratio p99 / sum {:.2f}, "
             "p50 / sum {:.2f}\n",
             p99, sum + 5, p99 <= sum + 5 ? "met" : "NOT met", p99 / sum, p50 / sum);
  std::fflush(stdout);
  return true;
}

}  // namespace road_bench
