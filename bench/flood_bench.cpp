// The desktop receiver under hostile peers on loopback, with one test phone
// streaming 30 fps into slot 0 beside them. Each flood runs 10 s from a
// child process (so its memory is not the receiver's): 2,000 fresh Initials
// a second from 256 ports, 1,000 handshaken connections that never speak
// and stuff their streams, 20,000 junk short-header packets a second with
// 150 Initials a second, and Initials that answer the Retry and then never
// finish, 100 and 2,000 a second from 16 and from 256 loopback addresses
// other than the phones' own. Printed per flood, beside the same figures
// with no flood in the same run: the phone's delivered fps during and
// after, the receiver's RSS above its baseline, its CPU, and how long a
// new phone takes to pair and a trusted one to reconnect in the middle of
// the flood.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/pairing_offer.h"
#include "core/service/desktop_receiver.h"
#include "core/service/device_lists.h"
#include "core/service/frame_io.h"
#include "core/service/pairing_qr.h"
#include "tests/attack/flood_client.h"
#include "tests/phone_client/phone_client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace svc = core::service;

namespace {

constexpr auto kFlood = 10s;
constexpr auto kQuietBefore = 3s;
constexpr auto kAfter = 5s;

// ---- the hostile child -------------------------------------------------------

int run_flood(const std::string& kind, std::uint16_t port,
              const std::string& key_hex) {
  const asio::ip::udp::endpoint target{asio::ip::address_v4::loopback(), port};
  const auto until = Clock::now() + kFlood;
  if (kind == "initials" || kind == "junk") {
    vx_test::FloodClient flood(target, {256, "vantorelix/1"});
    const double initials_per_s = kind == "initials" ? 2000 : 150;
    const double junk_per_s = kind == "junk" ? 20000 : 0;
    const auto start = Clock::now();
    std::uint64_t initials = 0, junk = 0;
    while (Clock::now() < until) {
      const double t =
          std::chrono::duration<double>(Clock::now() - start).count();
      bool idle = true;
      if (initials < t * initials_per_s) {
        flood.send_initial();
        ++initials;
        idle = false;
      }
      for (int i = 0; i < 16 && junk < t * junk_per_s; ++i, ++junk) {
        flood.send_junk(200);
        idle = false;
      }
      if ((initials + junk) % 256 == 0) flood.drain();
      if (idle) std::this_thread::sleep_for(100us);
    }
    flood.drain(50ms);
    std::printf("  flood sent %llu Initials, %llu junk; got %zu Retry, %zu "
                "handshake, %zu reset packets back\n",
                static_cast<unsigned long long>(initials),
                static_cast<unsigned long long>(junk), flood.answers().retries,
                flood.answers().handshakes, flood.answers().resets);
    return 0;
  }
  unsigned rate = 0, addresses = 0;
  if (std::sscanf(kind.c_str(), "retry-%u-%u", &rate, &addresses) == 2) {
    // A fresh ClientHello, and again with the token, costs the sender more
    // than a plain Initial: the fast floods take four threads, each with
    // its share of the rate, the addresses and 256 ports.
    const unsigned threads = rate >= 1000 && addresses % 4 == 0 ? 4 : 1;
    std::atomic<std::uint64_t> initials{0}, retries{0}, handshakes{0};
    std::vector<std::thread> senders;
    for (unsigned k = 0; k < threads; ++k) {
      senders.emplace_back([&, k] {
        const auto first = asio::ip::address_v4(
            asio::ip::make_address_v4("127.1.0.1").to_uint() + k * (addresses / threads));
        vx_test::FloodClient flood(
            target, {256 / threads, "vantorelix/1", addresses / threads, first});
        const double share = static_cast<double>(rate) / threads;
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        while (Clock::now() < until) {
          const double t =
              std::chrono::duration<double>(Clock::now() - start).count();
          bool idle = true;
          for (int i = 0; i < 16 && sent < t * share; ++i, ++sent) {
            flood.send_initial(true);
            idle = false;
          }
          // Retries are answered as they come.
          flood.drain();
          if (idle) std::this_thread::sleep_for(200us);
        }
        flood.drain(50ms);
        initials += sent;
        retries += flood.answers().retries;
        handshakes += flood.answers().handshakes;
      });
    }
    for (auto& t : senders) t.join();
    std::printf("  flood sent %llu Initials from %u addresses; got %llu Retry "
                "(each answered), %llu handshake packets back\n",
                static_cast<unsigned long long>(initials.load()), addresses,
                static_cast<unsigned long long>(retries.load()),
                static_cast<unsigned long long>(handshakes.load()));
    return 0;
  }
  if (kind == "idle") {
    core::crypto::PeerPublicKey key;
    for (std::size_t i = 0; i < key.bytes.size(); ++i)
      key.bytes[i] = static_cast<std::uint8_t>(
          std::stoul(key_hex.substr(2 * i, 2), nullptr, 16));
    vx_test::IdlePeers idle(2);
    std::size_t made = 0;
    // 100 a second, each with its control stream started and three more
    // stuffed with 128 KB.
    for (int step = 0; step < 10 && Clock::now() < until; ++step) {
      const auto next = Clock::now() + 1s;
      made += idle.connect(target, key, 100, 4, 128 << 10);
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_until(until);
    std::printf("  flood connected %zu idle peers, %zu still open at the end\n",
                made, idle.open());
    std::fflush(stdout);
    // The receiver's closes are not waited for.
    std::_Exit(0);
  }
  return 2;
}

// ---- the measuring parent ----------------------------------------------------

std::atomic<std::uint64_t> g_frames{0};

void on_slot_frame(std::uint8_t slot, const std::uint8_t*, std::size_t,
                   std::uint8_t, std::uint8_t, std::uint64_t, void*) {
  if (slot == 0) ++g_frames;
}

double rss_mb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Receiver {
  std::shared_ptr<svc::CoreState> core;
  std::uint16_t port = 0;
};

std::unique_ptr<vx_test::PhoneClient> pair_phone(const Receiver& rx,
                                                 const std::string& name,
                                                 double* took_ms) {
  const auto t0 = Clock::now();
  auto qr = svc::create_pairing_qr(*rx.core, rx.port);
  if (!qr) return nullptr;
  auto offer = core::crypto::parse_pairing_uri(qr->qr_payload, svc::unix_time_now());
  if (!offer) return nullptr;
  auto phone = std::make_unique<vx_test::PhoneClient>();
  phone->expect_desktop(offer->fingerprint);
  auto r = phone->pair({asio::ip::address_v4::loopback(), rx.port}, name,
                       offer->nonce);
  if (took_ms)
    *took_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r || !r->accepted) return nullptr;
  return phone;
}

struct Figures {
  double fps_before = 0, fps_during = 0, fps_after = 0;
  double min_fps_second = 0;  // the worst second or so of the flood
  double rss_base_mb = 0, rss_peak_above_mb = 0, rss_after_above_mb = 0;
  double cpu_before = 0, cpu_during = 0;  // share of one core
  double pair_ms = -1;                    // -1: the new phone failed
  double reconnect_ms = -1;               // -1: the trusted phone failed
  bool phone_survived = false;
};

// The slot of the phone named `name`, if seated.
std::optional<std::uint8_t> slot_of(const Receiver& rx, const std::string& name) {
  auto devices = rx.core->connected_devices.read();
  if (!devices) return std::nullopt;
  for (const auto& [slot, d] : **devices)
    if (d.device_name == name) return slot;
  return std::nullopt;
}

// Unseats the phone named `name`, so each flood starts alike.
void unseat(const Receiver& rx, const std::string& name) {
  if (auto slot = slot_of(rx, name))
    (void)svc::disconnect_connected_device(rx.core, *slot);
}

// The same phone again from a new connection, accepted as trusted, without
// a pairing code.
std::unique_ptr<vx_test::PhoneClient> reconnect(const Receiver& rx,
                                                const vx_test::PhoneClient& same,
                                                const std::string& name,
                                                double* took_ms) {
  const auto t0 = Clock::now();
  auto phone = std::make_unique<vx_test::PhoneClient>(same, 0);
  auto r = phone->pair({asio::ip::address_v4::loopback(), rx.port}, name);
  *took_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!r || !r->accepted) return nullptr;
  return phone;
}

// Streams from `phone` at 30 fps until `stop`.
void stream(vx_test::PhoneClient& phone, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> small(12'000, 0x11), key(60'000, 0x22);
  const auto start = Clock::now();
  for (int f = 0; !stop; ++f) {
    std::this_thread::sleep_until(start + f * 33'333us);
    const bool is_key = f % 30 == 0;
    phone.send_frame(false, static_cast<std::uint16_t>(f), 1, is_key,
                     static_cast<std::uint64_t>(f), is_key ? key : small, 0.0f);
  }
}

Figures run(const Receiver& rx, const std::string& kind, const char* self) {
  Figures fig;
  double ignored = 0;
  auto phone = pair_phone(rx, "Streaming Phone", &ignored);
  if (!phone) {
    std::fprintf(stderr, "streaming phone not admitted\n");
    std::exit(3);
  }
  // Paired once and gone: it comes back during the flood as a trusted phone.
  auto trusted = pair_phone(rx, "Trusted Phone", &ignored);
  if (!trusted) {
    std::fprintf(stderr, "trusted phone not admitted\n");
    std::exit(3);
  }
  unseat(rx, "Trusted Phone");
  (void)trusted->wait_closed();
  std::atomic<bool> stop{false};
  std::thread streamer([&] { stream(*phone, stop); });

  auto window = [&](std::chrono::steady_clock::duration d, double* cpu) {
    const std::uint64_t f0 = g_frames;
    const double c0 = cpu_seconds();
    std::this_thread::sleep_for(d);
    const double secs = std::chrono::duration<double>(d).count();
    if (cpu) *cpu = (cpu_seconds() - c0) / secs;
    return static_cast<double>(g_frames - f0) / secs;
  };

  std::this_thread::sleep_for(1s);  // the stream settles
  fig.rss_base_mb = rss_mb();
  fig.fps_before = window(kQuietBefore, &fig.cpu_before);

  pid_t child = -1;
  if (kind != "none") {
    char key_hex[65] = {};
    for (std::size_t i = 0; i < 32; ++i)
      std::snprintf(key_hex + 2 * i, 3, "%02x", rx.core->identity.public_key.bytes[i]);
    const std::string port = std::to_string(rx.port);
    child = fork();
    if (child == 0) {
      execl(self, self, "--flood", kind.c_str(), port.c_str(), key_hex,
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  const auto flood_start = Clock::now();
  const double c0 = cpu_seconds();
  const std::uint64_t f0 = g_frames;
  // Windows of about a second; one cut short by a pairing counts by its
  // rate when it lasted half a second at least.
  std::uint64_t last = g_frames;
  auto last_at = Clock::now();
  double worst = 1e9, peak = 0;
  const auto window_ends = [&](bool counts) {
    const std::uint64_t now_frames = g_frames;
    const auto now = Clock::now();
    const double secs = std::chrono::duration<double>(now - last_at).count();
    if (counts && secs >= 0.5)
      worst = std::min(worst, static_cast<double>(now_frames - last) / secs);
    last = now_frames;
    last_at = now;
  };
  std::unique_ptr<vx_test::PhoneClient> second;
  for (int tick = 0; Clock::now() - flood_start < kFlood; ++tick) {
    std::this_thread::sleep_until(flood_start + (tick + 1) * 100ms);
    peak = std::max(peak, rss_mb());
    if (tick % 10 == 9) window_ends(true);
    if (tick == 30) {
      auto back = reconnect(rx, *trusted, "Trusted Phone", &fig.reconnect_ms);
      if (!back) fig.reconnect_ms = -1;
      unseat(rx, "Trusted Phone");
      window_ends(true);
    }
    if (tick == 60) {
      second = pair_phone(rx, "Second Phone", &fig.pair_ms);
      if (!second) fig.pair_ms = -1;
      unseat(rx, "Second Phone");
      second.reset();
      window_ends(true);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - flood_start).count();
  fig.fps_during = static_cast<double>(g_frames - f0) / secs;
  fig.cpu_during = (cpu_seconds() - c0) / secs;
  fig.min_fps_second = worst;
  fig.rss_peak_above_mb = peak - fig.rss_base_mb;
  if (child > 0) {
    // The child ends by itself; one that overruns is stopped.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(child, nullptr, WNOHANG) == child) {
        child = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  fig.fps_after = window(kAfter, nullptr);
  fig.rss_after_above_mb = rss_mb() - fig.rss_base_mb;
  fig.phone_survived = !phone->close_state().has_value();
  stop = true;
  streamer.join();
  phone.reset();
  (void)svc::disconnect_connected_device(rx.core, 0);
  std::this_thread::sleep_for(500ms);
  return fig;
}

// One line of figures between the scenario process and the table.
void put(const Figures& f) {
  std::printf("FIG %f %f %f %f %f %f %f %f %f %f %f %d\n", f.fps_before,
              f.fps_during, f.fps_after, f.min_fps_second, f.rss_base_mb,
              f.rss_peak_above_mb, f.rss_after_above_mb, f.cpu_before,
              f.cpu_during, f.pair_ms, f.reconnect_ms,
              f.phone_survived ? 1 : 0);
  std::fflush(stdout);
}

std::optional<Figures> get(const std::string& line) {
  Figures f;
  int survived = 0;
  if (std::sscanf(line.c_str(),
                  "FIG %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %d",
                  &f.fps_before, &f.fps_during, &f.fps_after, &f.min_fps_second,
                  &f.rss_base_mb, &f.rss_peak_above_mb, &f.rss_after_above_mb,
                  &f.cpu_before, &f.cpu_during, &f.pair_ms, &f.reconnect_ms,
                  &survived) != 12)
    return std::nullopt;
  f.phone_survived = survived != 0;
  return f;
}

std::string ms_text(double ms) {
  return ms < 0 ? "(failed)" : std::to_string(static_cast<int>(ms)) + " ms";
}

void print(const std::string& name, const Figures& f, const Figures& quiet) {
  std::printf(
      "%s\n"
      "    fps before %5.1f  during %5.1f (worst second %4.0f)  after %5.1f"
      "  (%.2f of quiet)\n"
      "    RSS above baseline: peak %7.1f MB, after %7.1f MB"
      " (baseline %.1f MB)\n"
      "    CPU %5.1f %% of a core (quiet %4.1f %%, ratio %.1f)\n"
      "    new phone pairs in %s (quiet %s); trusted phone reconnects in %s"
      " (quiet %s)%s\n",
      name.c_str(), f.fps_before, f.fps_during, f.min_fps_second, f.fps_after,
      quiet.fps_during > 0 ? f.fps_during / quiet.fps_during : 0.0,
      f.rss_peak_above_mb, f.rss_after_above_mb, f.rss_base_mb,
      100 * f.cpu_during, 100 * quiet.cpu_during,
      quiet.cpu_during > 0 ? f.cpu_during / quiet.cpu_during : 0.0,
      ms_text(f.pair_ms).c_str(), ms_text(quiet.pair_ms).c_str(),
      ms_text(f.reconnect_ms).c_str(), ms_text(quiet.reconnect_ms).c_str(),
      f.phone_survived ? "" : "; the streaming phone's session ended");
  std::fflush(stdout);
}

// One flood against a receiver of its own, in a process of its own, so
// that what one flood left behind does not weigh on the next.
int run_scenario(const std::string& kind, const char* self) {
  auto core = svc::CoreState::create(
      "Bench Desktop",
      std::filesystem::temp_directory_path().append("vx-bench-flood").string());
  if (!core) {
    std::fprintf(stderr, "core: %s\n", core.error().c_str());
    return 1;
  }
  svc::ReceiverOptions options;
  options.register_mdns = false;
  auto port = svc::start_desktop_receiver(*core, 0, options);
  if (!port) return 1;
  svc::frame_io().register_slot_video_frame_callback(&on_slot_frame, nullptr);
  put(run({*core, *port}, kind, self));
  std::fflush(stdout);
  // The receiver of a flooded run may take long to wind down.
  std::_Exit(0);
}

std::optional<Figures> scenario(const char* self, const std::string& kind) {
  const std::string cmd = std::string(self) + " --scenario " + kind;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::optional<Figures> fig;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    if (auto f = get(line))
      fig = f;
    else
      std::fputs(line, stdout);
  }
  pclose(p);
  return fig;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--flood") == 0)
    return run_flood(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                     argv[4]);
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--scenario") == 0)
    return run_scenario(argv[2], argv[0]);
  // One flood by name, or all.
  const std::string only = argc == 2 ? argv[1] : "";
  const auto quiet = scenario(argv[0], "none");
  if (!quiet) {
    std::fprintf(stderr, "the quiet run failed\n");
    return 1;
  }
  print("no flood", *quiet, *quiet);
  const struct {
    const char* kind;
    const char* name;
  } floods[] = {
      {"initials", "initials: 2,000 fresh Initials/s from 256 ports"},
      {"idle", "idle: 1,000 handshaken peers that never speak"},
      {"junk", "junk: 20,000 junk packets/s, 150 Initials/s"},
      {"retry-100-16", "retry-answering: 100 Initials/s from 16 addresses"},
      {"retry-100-256", "retry-answering: 100 Initials/s from 256 addresses"},
      {"retry-2000-16", "retry-answering: 2,000 Initials/s from 16 addresses"},
      {"retry-2000-256", "retry-answering: 2,000 Initials/s from 256 addresses"},
  };
  for (const auto& f : floods) {
    if (!only.empty() && only != f.kind) continue;
    if (auto fig = scenario(argv[0], f.kind))
      print(f.name, *fig, *quiet);
    else
      std::printf("%s\n    the streaming phone was not admitted\n", f.name);
  }
  return 0;
}
