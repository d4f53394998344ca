// The studio's own work beside its peers, in one run:
//  1. one telemetry tick of the controller with four phones seated (five
//     sync calls through the bridge into libvx_ffi.so, decoding, views and
//     the state replacement) beside the same five core operations called
//     directly in C++ on a core with four phones of its own, and through
//     the bridge exports alone (nothing decoded);
//  2. computeSha256Hex of a 100 MiB package beside `openssl dgst -sha256`
//     of the same bytes.
// Starts two receivers and eight test phones on loopback: runs only inside a
// private network namespace (scripts/bench.sh does that). With the argument
// "tick" only the first row runs (for a profiler: the rounds are
// tick_rounds, direct_rounds and exports_rounds).
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The core's headers before Qt's: Qt's `emit` and `slots` macros would
// rewrite Asio's code.
#include "core/crypto/pairing_offer.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/device_lists.h"
#include "core/service/pairing_qr.h"
#include "core/service/session_status.h"
#include "tests/phone_client/phone_client.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>

#include "app/bridge/nuvic.h"
#include "app/bridge/process_exit.h"
#include "app/controller/desktop_studio_controller.h"
#include "app/update/desktop_update_service.h"
#include "bench/bench_support.h"
#include "platform/embedding/headless_engine.h"

namespace {

namespace fs = std::filesystem;
namespace svc = core::service;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using app::controller::DesktopStudioController;

constexpr int kPhones = 4;
constexpr int kRounds = 41;
constexpr int kTicksPerRound = 200;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// This thread's CPU time: on a shared machine a round of ticks is often
// descheduled, which wall time would count against whichever side it hit.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "app_bench: %s\n", why.c_str());
  app::bridge::end_process_with_core_loaded(1);
}

// Nothing but loopback interfaces: the namespace is our own.
bool in_private_network() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only_loopback = true;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if ((i->ifa_flags & IFF_LOOPBACK) == 0) only_loopback = false;
  freeifaddrs(list);
  return only_loopback;
}

class NoUpdates : public app::update::DesktopUpdateService {
  void checkForUpdate(std::function<void(std::optional<app::update::DesktopUpdateInfo>)> done) override {
    done(std::nullopt);
  }
  void downloadAndLaunchUpdate(const app::update::DesktopUpdateInfo&,
                               std::function<void(QString)> done) override {
    done(QString());
  }
};
class NoAutoCheck : public app::update::DesktopUpdatePrefs {
  bool loadAutoCheck() override { return false; }
  void saveAutoCheck(bool) override {}
};

// Runs the event loop (and the engine's tasks) until `done` or 15 s.
bool pump_until(platform::embedding::HeadlessEngine& engine, const std::function<bool()>& done) {
  const auto until = Clock::now() + 15s;
  while (!done() && Clock::now() < until) {
    engine.RunPending();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return done();
}

// A phone admitted by the pairing offer `qr` of the desk listening on `port`.
std::unique_ptr<vx_test::PhoneClient> admitted_phone(const std::string& qr, std::uint16_t port, int index) {
  auto offer = core::crypto::parse_pairing_uri(qr, svc::unix_time_now());
  if (!offer) fail("the pairing offer does not parse");
  auto phone = std::make_unique<vx_test::PhoneClient>();
  phone->expect_desktop(offer->fingerprint);
  auto answer = phone->pair({asio::ip::address_v4::loopback(), port}, "Bench Phone " + std::to_string(index),
                            offer->nonce);
  if (!answer || !answer->accepted) fail("phone " + std::to_string(index) + " was not admitted");
  return phone;
}

// ---- 1. the telemetry tick -----------------------------------------------------

// The five operations of a tick on the bench's own core, as the bridge's
// table calls them.
std::size_t direct_five() {
  auto session = svc::get_session_status();
  auto devices = svc::get_connected_devices();
  auto cams = svc::get_multi_cam_slots();
  auto pending = svc::get_pending_connection_requests();
  auto trusted = svc::get_trusted_devices();
  if (!session || !devices || !cams || !pending || !trusted) fail("a direct call failed");
  return devices->size() + cams->size() + pending->size() + trusted->size() + session->layout_mode.size();
}

[[gnu::noinline]] double direct_rounds(int n, std::size_t& sink) {
  const double t = thread_cpu_seconds();
  for (int i = 0; i < n; ++i) sink += direct_five();
  return (thread_cpu_seconds() - t) / n;
}

// The same five through the core's bridge exports alone: argument buffer,
// dispatch, encoded reply, release; nothing decoded.
struct BridgeExports {
  decltype(&bridge_allocate_buffer) allocate = nullptr;
  decltype(&bridge_dispatch_sync) dispatch = nullptr;
  decltype(&bridge_release_sync_reply) release = nullptr;
};

BridgeExports exports_of_loaded_core() {
  const std::string path = std::string(std::getenv("VX_FFI_DIR")) + "/libvx_ffi.so";
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) fail("the studio's core is not the one in VX_FFI_DIR");
  BridgeExports e;
  e.allocate = reinterpret_cast<decltype(e.allocate)>(::dlsym(handle, "bridge_allocate_buffer"));
  e.dispatch = reinterpret_cast<decltype(e.dispatch)>(::dlsym(handle, "bridge_dispatch_sync"));
  e.release = reinterpret_cast<decltype(e.release)>(::dlsym(handle, "bridge_release_sync_reply"));
  if (!e.allocate || !e.dispatch || !e.release) fail("the core lacks a bridge export");
  return e;
}

[[gnu::noinline]] double exports_rounds(const BridgeExports& e, int n, std::size_t& sink) {
  using app::bridge::FunctionId;
  constexpr FunctionId kTick[] = {FunctionId::get_session_status, FunctionId::get_connected_devices,
                                  FunctionId::get_multi_cam_slots, FunctionId::get_pending_connection_requests,
                                  FunctionId::get_trusted_devices};
  const double t = thread_cpu_seconds();
  for (int i = 0; i < n; ++i) {
    for (FunctionId id : kTick) {
      const BridgeSyncReply r = e.dispatch(static_cast<std::int32_t>(id), e.allocate(8), 8, 0);
      if (r.length < 1 || r.bytes[0] != 0) fail("a bridge call failed");
      sink += static_cast<std::size_t>(r.length);
      e.release(r);
    }
  }
  return (thread_cpu_seconds() - t) / n;
}

[[gnu::noinline]] double tick_rounds(DesktopStudioController& c, int n) {
  const double t = thread_cpu_seconds();
  for (int i = 0; i < n; ++i) {
    auto tick = c.telemetryTick();
    // Sync calls only, and nothing changed for the plug-in: no wait.
    if (!tick.done()) fail("a tick waited");
  }
  return (thread_cpu_seconds() - t) / n;
}

struct TickFigures {
  double ours_s = 0, direct_s = 0, exports_s = 0;
};

TickFigures run_tick_row(const fs::path& dir) {
  // The studio's core: libvx_ffi.so found as the studio finds it.
  if (std::getenv("VX_FFI_DIR") == nullptr) ::setenv("VX_FFI_DIR", VX_FFI_BUILD_DIR, 1);
  platform::embedding::HeadlessEngine engine(false);
  DesktopStudioController c(
      app::controller::StudioServices{std::make_shared<app::client::NuvicDesktopCoreClient>(),
                                      std::make_shared<app::texture::MethodChannelVxTexture>(engine.messenger()),
                                      std::make_shared<NoUpdates>(), std::make_shared<NoAutoCheck>()},
      // The bench ticks by hand.
      app::controller::StudioTimings{3'600'000, 3'600'000});
  auto boot = c.bootstrap();
  if (!pump_until(engine, [&] { return boot.done(); })) fail("the bootstrap never ended");
  if (c.state().errorMessage) fail("bootstrap: " + c.state().errorMessage->toStdString());
  if (!c.state().session || !c.state().session->receiverPort) fail("the studio's receiver is not running");
  const auto studio_port = static_cast<std::uint16_t>(*c.state().session->receiverPort);

  std::vector<std::unique_ptr<vx_test::PhoneClient>> phones;
  for (int i = 0; i < kPhones; ++i) {
    if (i > 0) {
      auto fresh = c.refreshQrCode();
      if (!pump_until(engine, [&] { return fresh.done(); })) fail("no fresh pairing offer");
    }
    phones.push_back(admitted_phone(c.state().pairingQr->qrPayload.toStdString(), studio_port, i + 1));
  }
  auto seated = [&] {
    auto tick = c.telemetryTick();
    return pump_until(engine, [&] { return tick.done(); }) && c.state().connectedDevices.size() == kPhones;
  };
  if (!pump_until(engine, seated)) fail("the studio's phones were not all seated");

  // The direct side's core, linked into this program, with phones of its own.
  if (!svc::init_core("Bench Direct", (dir / "direct").string())) fail("init_core failed");
  auto core = svc::core_state();
  if (!core) fail(core.error());
  svc::ReceiverOptions options;
  options.register_mdns = false;
  auto port = svc::start_desktop_receiver(*core, 0, options);
  if (!port) fail(port.error());
  for (int i = 0; i < kPhones; ++i) {
    auto qr = svc::create_pairing_qr(**core, *port);
    if (!qr) fail(qr.error());
    phones.push_back(admitted_phone(qr->qr_payload, *port, i + 1));
  }
  const auto until = Clock::now() + 10s;
  while (svc::get_connected_devices()->size() != kPhones && Clock::now() < until) std::this_thread::sleep_for(5ms);
  if (svc::get_connected_devices()->size() != kPhones) fail("the direct side's phones were not all seated");

  const auto& s = c.state();
  std::printf("records per tick: %zu devices, %zu slots, %zu pending, %zu trusted (direct: %zu, %zu, %zu, %zu)\n",
              s.connectedDevices.size(), s.cameraSlots.size(), s.pendingRequests.size(), s.trustedDevices.size(),
              svc::get_connected_devices()->size(), svc::get_multi_cam_slots()->size(),
              svc::get_pending_connection_requests()->size(), svc::get_trusted_devices()->size());

  // Alternating rounds on one CPU, so that a noisy neighbour hits both.
  const int cpu = bench::pin_to_one_cpu();
  const BridgeExports bridge = exports_of_loaded_core();
  std::size_t sink = 0;
  (void)tick_rounds(c, kTicksPerRound);
  (void)direct_rounds(kTicksPerRound, sink);
  (void)exports_rounds(bridge, kTicksPerRound, sink);
  std::vector<double> ours, direct, exports;
  for (int r = 0; r < kRounds; ++r) {
    ours.push_back(tick_rounds(c, kTicksPerRound));
    direct.push_back(direct_rounds(kTicksPerRound, sink));
    exports.push_back(exports_rounds(bridge, kTicksPerRound, sink));
  }
  if (c.state().connectedDevices.size() != kPhones || svc::get_connected_devices()->size() != kPhones)
    fail("a phone left during the rounds");
  if (sink == 0) fail("nothing read");
  std::printf("cpu %d, %d alternating rounds of %d ticks each, medians of thread CPU time\n", cpu, kRounds,
              kTicksPerRound);
  (void)svc::stop_desktop_receiver(*core);
  auto stop = c.toggleReceiver();
  (void)pump_until(engine, [&] { return stop.done(); });
  phones.clear();
  return {median(ours), median(direct), median(exports)};
}

// ---- 2. the update digest ------------------------------------------------------

struct DigestFigures {
  double ours_s = 1e9, peer_s = 1e9;
  // openssl on an empty file: its start-up, in the peer's time too.
  double peer_start_s = 1e9;
  bool agree = false;
};

// Runs `openssl dgst -sha256` on `file`; its first line, or empty.
std::string openssl_digest(const fs::path& file) {
  const std::string cmd = "openssl dgst -sha256 -r '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char line[256] = {};
  if (p == nullptr) return {};
  const bool read = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  return read ? std::string(line) : std::string();
}

DigestFigures run_digest_row(const fs::path& dir) {
  constexpr std::size_t kBytes = 100u << 20;
  QByteArray package(static_cast<qsizetype>(kBytes), Qt::Uninitialized);
  std::mt19937_64 rng(7);
  for (qsizetype i = 0; i + 8 <= package.size(); i += 8) {
    const auto v = rng();
    std::memcpy(package.data() + i, &v, 8);
  }
  const auto file = dir / "package.bin";
  const auto empty = dir / "empty.bin";
  std::ofstream(file, std::ios::binary).write(package.constData(), package.size());
  std::ofstream(empty, std::ios::binary).flush();

  DigestFigures f;
  QString our_digest;
  std::string peer_digest;
  for (int run = 0; run < 5; ++run) {
    auto t = Clock::now();
    our_digest = app::update::computeSha256Hex(package);
    f.ours_s = std::min(f.ours_s, seconds_since(t));

    t = Clock::now();
    const std::string line = openssl_digest(file);
    f.peer_s = std::min(f.peer_s, seconds_since(t));
    if (line.size() < 64) fail("openssl did not run");
    peer_digest = line.substr(0, 64);

    t = Clock::now();
    if (openssl_digest(empty).empty()) fail("openssl did not run");
    f.peer_start_s = std::min(f.peer_start_s, seconds_since(t));
  }
  fs::remove(empty);
  fs::remove(file);
  f.agree = our_digest.toStdString() == peer_digest;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tick_only = argc > 1 && std::string(argv[1]) == "tick";
  if (!in_private_network()) {
    std::fprintf(stderr,
                 "app_bench starts receivers: run it inside a private network namespace "
                 "(scripts/bench.sh app_bench)\n");
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("vx-app-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("ProgramData");
  int qt_argc = 1;
  QCoreApplication qt(qt_argc, argv);

  const TickFigures tick = run_tick_row(dir);
  std::printf("%-44s %9.1f us\n", "telemetry tick, 4 phones (bridge, studio)", tick.ours_s * 1e6);
  std::printf("%-44s %9.1f us\n", "the five core calls made directly", tick.direct_s * 1e6);
  std::printf("%-44s %9.2fx (target <= 1.5x; tick target <= 500 us)\n", "ratio tick / direct",
              tick.ours_s / tick.direct_s);
  std::printf("%-44s %9.1f us, ratio to direct %.2fx\n", "  of which the bridge exports alone",
              tick.exports_s * 1e6, tick.exports_s / tick.direct_s);
  bool ok = true;
  if (!tick_only) {
    const DigestFigures digest = run_digest_row(dir);
    const double mib = double(100u << 20) / (1 << 20);
    std::printf("%-44s %9.1f MiB/s\n", "computeSha256Hex (nettle)", mib / digest.ours_s);
    std::printf("%-44s %9.1f MiB/s\n", "openssl dgst -sha256 (process)", mib / digest.peer_s);
    std::printf("%-44s %9.2fx (target >= 0.9x)\n", "throughput ratio ours / openssl",
                digest.peer_s / digest.ours_s);
    const double peer_work_s = digest.peer_s - digest.peer_start_s;
    std::printf("%-44s %9.1f MiB/s, ratio %.2fx\n", "openssl, its start-up (empty file) taken off",
                mib / peer_work_s, peer_work_s / digest.ours_s);
    std::printf("digests %s\n", digest.agree ? "agree" : "DIFFER");
    ok = digest.agree;
  }
  fs::remove_all(dir);
  // The core's threads outlive main.
  app::bridge::end_process_with_core_loaded(ok ? 0 : 1);
}
