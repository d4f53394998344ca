// The desktop receiver under hostile peers on loopback, with one test phone
// streaming 30 fps into slot 0 beside them. Each flood runs 10 s from a
// child process (so its memory is not the receiver's): 2,000 fresh Initials
// a second from 256 ports, 1,000 handshaken connections that never speak
// and stuff their streams, 20,000 junk short-header packets a second with
// 150 Initials a second, and Initials that answer the Retry and then never
// finish, 100 and 2,000 a second from 16 and from 256 loopback addresses
// other than the phones' own, and 2,000 and 4,000 a second from 4,096;
// such Initials whose answer to the Retry is sent again and again, the
// same bytes; 16,384 addresses that each start one every 10.24 s, new to
// the receiver each time, and the same whose clients send their answer
// again as new packets 40 and 80 ms after it; 2,000 a second from 4,096
// whose clients acknowledge the receiver's flight, at the Initial level
// only, or at the Handshake level after their key exchange; 20 a second
// for 5 s from the phones' own address; and trickles of unanswered
// Initials that go on after a flood: 5 a second from one address, 12 from
// 12 and 64 from 64. Printed per flood, beside the same figures with no
// flood in the same run: the phone's delivered fps during and after (and
// its worst second and three seconds), the receiver's RSS above its
// baseline at the peak and 10 s after, its CPU, how long new phones take
// to pair and a trusted one to reconnect (several times during the flood,
// the slowest shown; beside the flood from their own address, a new and a
// trusted phone dialling together 1 s in, and when they connected against
// the flood's end), and whether the targets were met. One more row has 16
// new phones pair at once from the phones' address during a flood, from a
// process of their own: how many got an answer, and the slowest.
//
// Then the LAN beacon beside forged discovery queries from thousands of
// loopback sources: how many of a phone's 20 asks, once a second, were
// answered, and the most replies the flood got in a second.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/pairing_offer.h"
#include "core/discovery/announcement.h"
#include "core/discovery/lan_beacon.h"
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
// The heap must be back this long after the flood.
constexpr auto kAfter = 10s;
// A trickle after a flood begins this far into it and goes on to the end.
constexpr auto kTrickleFrom = 8s;

// ---- the hostile child -------------------------------------------------------

// A socket for each of thousands of addresses: as many files as we may.
void raise_file_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &r);
  }
}

template <std::size_t N>
std::string hex_of(const std::array<std::uint8_t, N>& bytes) {
  std::string text;
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(const std::string& text) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(
        std::stoul(text.substr(2 * i, 2), nullptr, 16));
  return bytes;
}

// New phones pairing all at once with one code, from the phones' address;
// in a process of their own, as a flood is, so that their memory is not
// the receiver's. Prints one line of what they got, and the refusals'
// words.
int run_crowd(unsigned count, const asio::ip::udp::endpoint& target,
              const std::string& key_hex, const std::string& nonce_hex) {
  core::crypto::PeerPublicKey key;
  key.bytes = from_hex<sizeof key.bytes>(key_hex);
  const auto nonce = from_hex<core::crypto::PAIRING_NONCE_LEN>(nonce_hex);
  std::vector<std::unique_ptr<vx_test::PhoneClient>> phones;
  for (unsigned i = 0; i < count; ++i) {
    phones.push_back(std::make_unique<vx_test::PhoneClient>());
    phones.back()->pin_desktop(key);
  }
  struct Answer {
    double took_ms = -1;
    bool accepted = false;
    std::string reason;
  };
  std::vector<std::optional<Answer>> answers(count);
  std::vector<std::thread> dials;
  const auto start = Clock::now();
  for (unsigned i = 0; i < count; ++i)
    dials.emplace_back([&, i] {
      auto r = phones[i]->pair(target, "Crowd Phone " + std::to_string(i + 1),
                               nonce);
      if (!r) return;
      answers[i] = Answer{
          std::chrono::duration<double, std::milli>(Clock::now() - start)
              .count(),
          r->accepted, r->reason.value_or("")};
    });
  for (auto& d : dials) d.join();
  int answered = 0, accepted = 0;
  double slowest = -1;
  std::vector<std::string> reasons;
  for (const auto& a : answers) {
    if (!a) continue;
    ++answered;
    accepted += a->accepted ? 1 : 0;
    slowest = std::max(slowest, a->took_ms);
    if (!a->accepted &&
        std::find(reasons.begin(), reasons.end(), a->reason) == reasons.end())
      reasons.push_back(a->reason);
  }
  for (const auto& r : reasons)
    std::printf("  crowd refused in words: \"%s\"\n", r.c_str());
  std::printf("CROWD %d %d %f\n", answered, accepted, slowest);
  std::fflush(stdout);
  // Those let in leave their seats as they go.
  phones.clear();
  return 0;
}

int run_flood(const std::string& kind, std::uint16_t port,
              const std::string& key_hex, const std::string& extra) {
  const asio::ip::udp::endpoint target{asio::ip::address_v4::loopback(), port};
  unsigned crowd = 0;
  if (std::sscanf(kind.c_str(), "crowd-%u", &crowd) == 1)
    return run_crowd(crowd, target, key_hex, extra);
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
  unsigned trickle_rate = 5, trickle_addresses = 1;
  if (kind == "trickle" ||
      std::sscanf(kind.c_str(), "trickle-%u-%u", &trickle_rate,
                  &trickle_addresses) == 2) {
    // Initials never answered, from a few addresses in turn, until
    // stopped: handshakes that are never all gone.
    raise_file_limit();
    const unsigned per_address =
        (16 + trickle_addresses - 1) / std::max(trickle_addresses, 1u);
    vx_test::FloodClient flood(
        target, {per_address * trickle_addresses, "vantorelix/1",
                 trickle_addresses, asio::ip::make_address_v4("127.3.0.1")});
    const auto start = Clock::now();
    for (std::uint64_t n = 1;; ++n) {
      flood.send_initial();
      const auto next = start + n * 1'000'000us / std::max(trickle_rate, 1u);
      flood.drain(std::chrono::duration_cast<std::chrono::milliseconds>(
          next - Clock::now()));
    }
  }
  // Floods whose Initials answer the Retry. Each may send its token
  // Initial again, the same bytes or as new packets, or acknowledge the
  // server's flight; the address mate sends from the phones' own address.
  unsigned rate = 0, addresses = 0, copies = 0, gap_ms = 0, repeats = 0,
           repeat_gap_ms = 0, seconds = 0;
  auto acks = vx_test::FloodClient::Acks::none;
  auto first_address = asio::ip::make_address_v4("127.1.0.1");
  auto lasts = std::chrono::duration_cast<Clock::duration>(kFlood);
  bool retry =
      std::sscanf(kind.c_str(), "retry-%u-%u", &rate, &addresses) == 2 ||
      std::sscanf(kind.c_str(), "copies-%u-%u-%u-%u", &copies, &gap_ms, &rate,
                  &addresses) == 4 ||
      std::sscanf(kind.c_str(), "repeats-%u-%u-%u-%u", &repeats,
                  &repeat_gap_ms, &rate, &addresses) == 4;
  if (!retry &&
      std::sscanf(kind.c_str(), "acks-initial-%u-%u", &rate, &addresses) == 2) {
    retry = true;
    acks = vx_test::FloodClient::Acks::initial;
  }
  if (!retry && std::sscanf(kind.c_str(), "acks-handshake-%u-%u", &rate,
                            &addresses) == 2) {
    retry = true;
    acks = vx_test::FloodClient::Acks::handshake;
  }
  if (!retry && std::sscanf(kind.c_str(), "mate-%u-%u", &rate, &seconds) == 2) {
    retry = true;
    addresses = 1;
    first_address = asio::ip::address_v4::loopback();
    lasts = std::chrono::seconds(seconds);
  }
  if (retry) {
    raise_file_limit();
    const auto ends = Clock::now() + lasts;
    // A fresh ClientHello, and again with the token, costs the sender more
    // than a plain Initial: the fast floods take four threads, each with
    // its share of the rate, the addresses and 256 ports.
    const unsigned threads = rate >= 1000 && addresses % 4 == 0 ? 4 : 1;
    // A port each for the addresses beyond 256.
    const unsigned ports = std::max(256u, addresses);
    std::atomic<std::uint64_t> initials{0}, retries{0}, handshakes{0},
        copied{0}, repeated{0}, acked{0};
    std::vector<std::thread> senders;
    for (unsigned k = 0; k < threads; ++k) {
      senders.emplace_back([&, k] {
        const auto first = asio::ip::address_v4(
            first_address.to_uint() + k * (addresses / threads));
        vx_test::FloodClient::Options o{ports / threads, "vantorelix/1",
                                        addresses / threads, first};
        o.copies = copies;
        o.copy_gap = std::chrono::milliseconds(gap_ms);
        o.repeats = repeats;
        o.repeat_gap = std::chrono::milliseconds(repeat_gap_ms);
        o.acks = acks;
        vx_test::FloodClient flood(target, o);
        const double share = static_cast<double>(rate) / threads;
        const auto start = Clock::now();
        std::uint64_t sent = 0;
        while (Clock::now() < ends) {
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
        copied += flood.copies_sent();
        repeated += flood.repeats_sent();
        acked += flood.acks_sent();
      });
    }
    for (auto& t : senders) t.join();
    std::printf("  flood sent %llu Initials from %u addresses; got %llu Retry "
                "(each answered), %llu handshake packets back; sent %llu "
                "copies of token Initials",
                static_cast<unsigned long long>(initials.load()), addresses,
                static_cast<unsigned long long>(retries.load()),
                static_cast<unsigned long long>(handshakes.load()),
                static_cast<unsigned long long>(copied.load()));
    if (repeats > 0)
      std::printf(", %llu repeats of them",
                  static_cast<unsigned long long>(repeated.load()));
    if (acks != vx_test::FloodClient::Acks::none)
      std::printf(", %llu datagrams of acknowledgements",
                  static_cast<unsigned long long>(acked.load()));
    std::printf("\n");
    return 0;
  }
  if (kind == "idle") {
    core::crypto::PeerPublicKey key;
    key.bytes = from_hex<sizeof key.bytes>(key_hex);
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
  double min_fps_3s = 0;      // the worst three such seconds in a row
  double rss_base_mb = 0, rss_peak_above_mb = 0, rss_after_above_mb = 0;
  double cpu_before = 0, cpu_during = 0;  // share of one core
  double pair_ms = -1;                    // -1: the new phone failed
  double reconnect_ms = -1;               // -1: the trusted phone failed
  // How long after their dial room came back for them: at once, but beside
  // a flood from their own address, at its end.
  double room_ms = 0;
  // New phones pairing all at once from one address instead: how many,
  // how many got an answer and how many were let in, the slowest answer,
  // and when the address's credit lets the last of them in.
  int crowd = 0, crowd_answered = 0, crowd_accepted = 0;
  double crowd_slowest_ms = -1, crowd_room_ms = 0;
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

  // "trickle-after-KIND" or "trickle-RATE-ADDRESSES-after-KIND": the flood
  // KIND, and a trickle from near its end.
  std::string flood_kind = kind, trickle;
  if (kind.rfind("trickle-", 0) == 0) {
    const auto at = kind.find("-after-");
    if (at != std::string::npos) {
      trickle = kind.substr(0, at);
      flood_kind = kind.substr(at + 7);
    }
  }
  // "crowd-N-KIND": the flood KIND, and N new phones pairing at once from
  // the phones' address a few seconds in, instead of one by one.
  unsigned crowd = 0;
  int skip = 0;
  if (std::sscanf(kind.c_str(), "crowd-%u-%n", &crowd, &skip) == 1 && skip > 0)
    flood_kind = kind.substr(static_cast<std::size_t>(skip));
  // "mate-RATE-SECONDS": a flood from the phones' own address, and a new
  // and a trusted phone dialling together 1 s in.
  unsigned mate_rate = 0, mate_seconds = 0;
  const bool mate = std::sscanf(kind.c_str(), "mate-%u-%u", &mate_rate,
                                &mate_seconds) == 2;
  std::this_thread::sleep_for(1s);  // the stream settles
  fig.rss_base_mb = rss_mb();
  fig.fps_before = window(kQuietBefore, &fig.cpu_before);

  const std::string key_hex = hex_of(rx.core->identity.public_key.bytes);
  const std::string port = std::to_string(rx.port);
  // `out`, when given, takes the child's output.
  const auto spawn = [&](const std::string& what, const std::string& extra = "",
                         int out = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (out >= 0) dup2(out, STDOUT_FILENO);
      execl(self, self, "--flood", what.c_str(), port.c_str(), key_hex.c_str(),
            extra.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  // The crowd's code, one for all: each phone's own key is let in by it
  // once.
  std::string crowd_nonce;
  if (crowd > 0) {
    auto qr = svc::create_pairing_qr(*rx.core, rx.port);
    if (!qr) std::exit(3);
    auto offer =
        core::crypto::parse_pairing_uri(qr->qr_payload, svc::unix_time_now());
    if (!offer) std::exit(3);
    crowd_nonce = hex_of(offer->nonce);
  }
  pid_t child = -1, trickler = -1, crowder = -1;
  int crowd_out = -1;
  if (kind != "none") child = spawn(flood_kind);
  const auto flood_start = Clock::now();
  const double c0 = cpu_seconds();
  const std::uint64_t f0 = g_frames;
  // Windows of about a second; one cut short by a pairing counts by its
  // rate when it lasted half a second at least.
  std::uint64_t last = g_frames;
  auto last_at = Clock::now();
  double worst = 1e9, peak = 0;
  std::vector<std::pair<double, double>> windows;  // frames, seconds
  const auto window_ends = [&](bool counts) {
    const std::uint64_t now_frames = g_frames;
    const auto now = Clock::now();
    const double secs = std::chrono::duration<double>(now - last_at).count();
    if (counts && secs >= 0.5)
      worst = std::min(worst, static_cast<double>(now_frames - last) / secs);
    if (counts && secs > 0)
      windows.emplace_back(static_cast<double>(now_frames - last), secs);
    last = now_frames;
    last_at = now;
  };
  std::unique_ptr<vx_test::PhoneClient> second;
  // The slowest of each kind of connect, or -1 once one failed (or, with
  // a crowd, none dialled).
  fig.pair_ms = fig.reconnect_ms = crowd > 0 ? -1 : 0;
  const auto worst_of = [](double* worst, double took, bool ok) {
    if (*worst >= 0) *worst = ok ? std::max(*worst, took) : -1;
  };
  int pairs = 0;
  std::vector<std::thread> dials;  // phones dialling beside the loop
  for (int tick = 0; Clock::now() - flood_start < kFlood; ++tick) {
    std::this_thread::sleep_until(flood_start + (tick + 1) * 100ms);
    peak = std::max(peak, rss_mb());
    if (tick % 10 == 9) window_ends(true);
    if (!trickle.empty() && trickler < 0 &&
        Clock::now() - flood_start >= kTrickleFrom)
      trickler = spawn(trickle);
    if (mate || crowd > 0) {
      if (mate && tick == 9) {
        fig.room_ms = std::chrono::duration<double, std::milli>(
                          flood_start + std::chrono::seconds(mate_seconds) -
                          Clock::now())
                          .count();
        dials.emplace_back([&] {
          auto back = reconnect(rx, *trusted, "Trusted Phone", &fig.reconnect_ms);
          if (!back) fig.reconnect_ms = -1;
          unseat(rx, "Trusted Phone");
        });
        dials.emplace_back([&] {
          auto p = pair_phone(rx, "Phone 1", &fig.pair_ms);
          if (!p) fig.pair_ms = -1;
          unseat(rx, "Phone 1");
        });
      }
      if (crowd > 0 && tick == 29) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
          crowder = spawn("crowd-" + std::to_string(crowd), crowd_nonce, fds[1]);
          ::close(fds[1]);
          crowd_out = fds[0];
        }
      }
      continue;
    }
    if (tick == 20 || tick == 50 || tick == 80) {
      double took = 0;
      auto back = reconnect(rx, *trusted, "Trusted Phone", &took);
      worst_of(&fig.reconnect_ms, took, back != nullptr);
      unseat(rx, "Trusted Phone");
      window_ends(true);
    }
    if (tick == 35 || tick == 65) {
      double took = 0;
      second = pair_phone(rx, "Phone " + std::to_string(++pairs), &took);
      worst_of(&fig.pair_ms, took, second != nullptr);
      unseat(rx, "Phone " + std::to_string(pairs));
      second.reset();
      window_ends(true);
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - flood_start).count();
  fig.fps_during = static_cast<double>(g_frames - f0) / secs;
  fig.cpu_during = (cpu_seconds() - c0) / secs;
  fig.min_fps_second = worst;
  fig.min_fps_3s = 1e9;
  // Three seconds or so: windows in a row until they span 2.5 s.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    double frames = 0, secs = 0;
    for (std::size_t j = i; j < windows.size() && secs < 2.5; ++j) {
      frames += windows[j].first;
      secs += windows[j].second;
    }
    if (secs >= 2.5) fig.min_fps_3s = std::min(fig.min_fps_3s, frames / secs);
  }
  fig.rss_peak_above_mb = peak - fig.rss_base_mb;
  // Phones still dialling are waited for: they give up by themselves.
  for (auto& d : dials) d.join();
  if (crowd > 0) {
    fig.crowd = static_cast<int>(crowd);
    // Past its burst, the address's credit lets one in at its rate.
    const core::quic::TransportSettings t;
    fig.crowd_room_ms =
        1000.0 *
        static_cast<double>(
            crowd - std::min<std::size_t>(crowd, t.proven_handshake_burst)) /
        static_cast<double>(t.proven_handshakes_per_second);
    if (FILE* in = crowd_out >= 0 ? fdopen(crowd_out, "r") : nullptr) {
      char line[512];
      while (std::fgets(line, sizeof line, in))
        if (std::sscanf(line, "CROWD %d %d %lf", &fig.crowd_answered,
                        &fig.crowd_accepted, &fig.crowd_slowest_ms) != 3)
          std::fputs(line, stdout);
      std::fclose(in);
    }
    if (crowder > 0) waitpid(crowder, nullptr, 0);
  }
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
  if (trickler > 0) {
    kill(trickler, SIGKILL);
    waitpid(trickler, nullptr, 0);
  }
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
  std::printf("FIG %f %f %f %f %f %f %f %f %f %f %f %f %d %f %d %d %d %f %f\n",
              f.fps_before, f.fps_during, f.fps_after, f.min_fps_second,
              f.min_fps_3s, f.rss_base_mb,
              f.rss_peak_above_mb, f.rss_after_above_mb, f.cpu_before,
              f.cpu_during, f.pair_ms, f.reconnect_ms,
              f.phone_survived ? 1 : 0, f.room_ms, f.crowd, f.crowd_answered,
              f.crowd_accepted, f.crowd_slowest_ms, f.crowd_room_ms);
  std::fflush(stdout);
}

std::optional<Figures> get(const std::string& line) {
  Figures f;
  int survived = 0;
  if (std::sscanf(line.c_str(),
                  "FIG %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %lf %d %lf "
                  "%d %d %d %lf %lf",
                  &f.fps_before, &f.fps_during, &f.fps_after, &f.min_fps_second,
                  &f.min_fps_3s, &f.rss_base_mb, &f.rss_peak_above_mb, &f.rss_after_above_mb,
                  &f.cpu_before, &f.cpu_during, &f.pair_ms, &f.reconnect_ms,
                  &survived, &f.room_ms, &f.crowd, &f.crowd_answered,
                  &f.crowd_accepted, &f.crowd_slowest_ms, &f.crowd_room_ms) != 19)
    return std::nullopt;
  f.phone_survived = survived != 0;
  return f;
}

std::string ms_text(double ms) {
  return ms < 0 ? "(failed)" : std::to_string(static_cast<int>(ms)) + " ms";
}

// When a phone connected, against when room came back for it.
std::string after_room_text(double ms, double room_ms) {
  if (ms < 0) return "failed";
  const int d = static_cast<int>(ms - room_ms);
  return std::to_string(d < 0 ? -d : d) + (d < 0 ? " ms before" : " ms after");
}

void print(const std::string& name, const Figures& f, const Figures& quiet) {
  std::printf(
      "%s\n"
      "    fps before %5.1f  during %5.1f (worst second %4.0f, worst 3 s %4.1f)"
      "  after %5.1f  (%.2f of quiet)\n"
      "    RSS above baseline: peak %7.1f MB, after %7.1f MB"
      " (baseline %.1f MB)\n"
      "    CPU %5.1f %% of a core (quiet %4.1f %%, ratio %.1f)\n",
      name.c_str(), f.fps_before, f.fps_during, f.min_fps_second,
      f.min_fps_3s, f.fps_after,
      quiet.fps_during > 0 ? f.fps_during / quiet.fps_during : 0.0,
      f.rss_peak_above_mb, f.rss_after_above_mb, f.rss_base_mb,
      100 * f.cpu_during, 100 * quiet.cpu_during,
      quiet.cpu_during > 0 ? f.cpu_during / quiet.cpu_during : 0.0);
  if (f.crowd > 0)
    std::printf("    %d new phones at once: %d answered (%d let in, %d"
                " refused), the slowest in %s; the address's credit lets the"
                " last in at %d ms\n",
                f.crowd, f.crowd_answered, f.crowd_accepted,
                f.crowd_answered - f.crowd_accepted,
                ms_text(f.crowd_slowest_ms).c_str(),
                static_cast<int>(f.crowd_room_ms));
  else
    std::printf("    new phones pair in %s at worst (quiet %s); trusted phone"
                " reconnects in %s at worst (quiet %s)\n",
                ms_text(f.pair_ms).c_str(), ms_text(quiet.pair_ms).c_str(),
                ms_text(f.reconnect_ms).c_str(),
                ms_text(quiet.reconnect_ms).c_str());
  if (f.room_ms > 0)
    std::printf("    the flood ended %d ms after they dialled: the new phone"
                " connected %s its end, the trusted phone %s\n",
                static_cast<int>(f.room_ms),
                after_room_text(f.pair_ms, f.room_ms).c_str(),
                after_room_text(f.reconnect_ms, f.room_ms).c_str());
  if (!f.phone_survived) std::printf("    the streaming phone's session ended\n");
  std::fflush(stdout);
}

// The targets every flood must meet: new phones pair and a trusted one
// reconnects within a second of room for them, every time (a crowd from
// one address: every phone answered, the last within a second of its
// address's credit); the streaming phone keeps 29 fps (and, where asked,
// `worst_3s` in its worst three seconds); RSS grows by 64 MB at most and,
// where asked, is back within 20 MB of its start 10 s after.
void verdict(const Figures& f, double worst_3s, bool rss_after) {
  std::string missed;
  const auto check = [&](bool ok, const char* what) {
    if (!ok) missed += std::string(missed.empty() ? "" : ", ") + what;
  };
  if (f.crowd > 0) {
    check(f.crowd_answered == f.crowd, "every phone answered");
    check(f.crowd_slowest_ms >= 0 &&
              f.crowd_slowest_ms - f.crowd_room_ms < 1000,
          "slowest answer");
  } else {
    check(f.pair_ms >= 0 && f.pair_ms - f.room_ms < 1000, "pairing");
    check(f.reconnect_ms >= 0 && f.reconnect_ms - f.room_ms < 1000,
          "reconnect");
  }
  check(f.fps_during >= 29, "fps");
  if (worst_3s > 0) check(f.min_fps_3s >= worst_3s, "worst 3 s");
  check(f.rss_peak_above_mb <= 64, "RSS");
  if (rss_after) check(f.rss_after_above_mb <= 20, "RSS after");
  check(f.phone_survived, "streaming phone's session");
  std::printf("    targets %s%s\n", missed.empty() ? "met" : "NOT met: ",
              missed.c_str());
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

// ---- the LAN beacon under forged queries --------------------------------------

struct BeaconFigures {
  std::size_t phone_answered = 0;
  std::size_t flood_replies_most = 0;  // in any one second
  std::size_t flood_sent = 0;
  std::size_t dropped = 0;  // queries the kernel had no room for
};

// Datagrams dropped for want of room on the sockets bound to `port`.
std::size_t udp_drops(std::uint16_t port) {
  std::ifstream in("/proc/self/net/udp");
  std::string line;
  std::getline(in, line);
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::size_t drops = 0;
  while (std::getline(in, line)) {
    char local[64] = {};
    if (std::sscanf(line.c_str(), "%*s %63s", local) != 1 ||
        std::strstr(local, want) == nullptr)
      continue;
    std::istringstream fields(line);
    std::string field, last;
    while (fields >> field) last = field;
    drops += std::stoul(last);
  }
  return drops;
}

int udp_socket(std::uint32_t address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    std::abort();
  return fd;
}

// Sends a query to the beacon on `port` from `source` (one of the host's
// loopback addresses) through `fd`, bound to every address.
void forged_query(int fd, std::uint16_t port, std::uint32_t source) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  iovec iov{const_cast<char*>(core::discovery::DISCOVERY_QUERY.data()),
            core::discovery::DISCOVERY_QUERY.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr m{};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(source);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  (void)::sendmsg(fd, &m, MSG_DONTWAIT);
}

// A beacon of its own; `sources` forged sources each asking `per_second`
// times a second, and a phone asking once a second twenty times, from three
// seconds before the flood or three and a half after it began.
BeaconFigures beacon_flood(std::size_t sources, std::size_t per_second,
                           bool phone_first) {
  constexpr std::uint16_t kPort = 48392;
  constexpr int kAsks = 20;
  const core::discovery::PeerAdvertisement ad{
      "AbCdEfGhIjKl", "Bench Desktop", "fp0123", {"quic"}, 48291};
  auto beacon = core::discovery::start_lan_beacon_on(ad, kPort);
  const int phone = udp_socket(0x7f000002);
  timeval tv{0, 800'000};
  ::setsockopt(phone, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto ask = [&] {
    ::sendto(phone, core::discovery::DISCOVERY_QUERY.data(),
             core::discovery::DISCOVERY_QUERY.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[2048];
    return ::recv(phone, buf, sizeof buf, 0) > 0;
  };
  // Up once it answers.
  for (int i = 0; i < 20 && !ask(); ++i) {
  }
  std::this_thread::sleep_for(1500ms);  // its counters of the phone fade

  BeaconFigures fig;
  const auto start = Clock::now();
  const auto flood_start = start + (phone_first ? 3s : 0s);
  const auto phone_start = start + (phone_first ? 0ms : 3500ms);
  const auto end = phone_start + std::chrono::seconds(kAsks);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const int fd = udp_socket(INADDR_ANY);
    std::vector<std::size_t> replies(64, 0);
    const double rate = static_cast<double>(sources * per_second);
    std::this_thread::sleep_until(flood_start);
    std::size_t n = 0;
    char buf[2048];
    while (!stop) {
      const double t =
          std::chrono::duration<double>(Clock::now() - flood_start).count();
      for (int i = 0; i < 64 && static_cast<double>(n) < t * rate; ++i, ++n)
        forged_query(fd, kPort,
                     0x7f020000 + static_cast<std::uint32_t>(n % sources));
      while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
        ++replies[std::min<std::size_t>(static_cast<std::size_t>(t), 63)];
      std::this_thread::sleep_for(200us);
    }
    fig.flood_sent = n;
    fig.flood_replies_most = *std::max_element(replies.begin(), replies.end());
    ::close(fd);
  });
  for (int k = 0; k < kAsks; ++k) {
    std::this_thread::sleep_until(phone_start + k * 1s);
    if (ask()) ++fig.phone_answered;
  }
  std::this_thread::sleep_until(end);
  stop = true;
  flood.join();
  fig.dropped = udp_drops(kPort);
  ::close(phone);
  core::discovery::stop_lan_beacon(std::move(beacon));
  return fig;
}

void beacon_rows() {
  struct Row {
    std::size_t sources, per_second;
  };
  const Row rows[] = {{1024, 5}, {2048, 10}, {4096, 5}, {16384, 2}};
  std::printf("beacon: a phone asking once a second, 20 times, beside forged "
              "queries (targets: answered >= 18, flood replies <= 200/s)\n");
  for (const Row& r : rows) {
    for (bool phone_first : {true, false}) {
      const BeaconFigures f = beacon_flood(r.sources, r.per_second, phone_first);
      const bool met = f.phone_answered >= 18 && f.flood_replies_most <= 200;
      std::printf("    %5zu sources x %2zu/s, phone %s: phone answered %2zu of 20,"
                  " flood replies at most %3zu/s (%zu queries sent, %zu dropped"
                  " by the kernel) -- %s\n",
                  r.sources, r.per_second, phone_first ? "first" : "after",
                  f.phone_answered, f.flood_replies_most, f.flood_sent, f.dropped,
                  met ? "met" : "NOT met");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--flood") == 0)
    return run_flood(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])),
                     argv[4], argv[5]);
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && std::strcmp(argv[1], "--scenario") == 0)
    return run_scenario(argv[2], argv[0]);
  // One flood by name, or all.
  const std::string only = argc == 2 ? argv[1] : "";
  if (only == "beacon") {
    beacon_rows();
    return 0;
  }
  const auto quiet = scenario(argv[0], "none");
  if (!quiet) {
    std::fprintf(stderr, "the quiet run failed\n");
    return 1;
  }
  print("no flood", *quiet, *quiet);
  const struct {
    const char* kind;
    const char* name;
    double worst_3s = 0;  // the worst three seconds' target, if any
    bool rss_after = false;  // the heap must be back 10 s after
  } floods[] = {
      {"initials", "initials: 2,000 fresh Initials/s from 256 ports"},
      {"idle", "idle: 1,000 handshaken peers that never speak"},
      {"junk", "junk: 20,000 junk packets/s, 150 Initials/s"},
      {"retry-100-16", "retry-answering: 100 Initials/s from 16 addresses"},
      {"retry-100-256", "retry-answering: 100 Initials/s from 256 addresses"},
      {"retry-2000-16", "retry-answering: 2,000 Initials/s from 16 addresses"},
      {"retry-2000-256", "retry-answering: 2,000 Initials/s from 256 addresses"},
      {"retry-2000-4096", "retry-answering: 2,000 Initials/s from 4,096 addresses",
       25},
      {"retry-4000-4096", "retry-answering: 4,000 Initials/s from 4,096 addresses",
       25},
      {"copies-4-25-2000-16384",
       "token copies: 2,000 Initials/s from 16,384 addresses, each token Initial"
       " sent 4 more times 25 ms apart",
       29, true},
      {"copies-10-100-2000-4096",
       "token copies: 2,000 Initials/s from 4,096 addresses, each token Initial"
       " sent 10 more times 100 ms apart",
       29, true},
      {"retry-1600-16384",
       "afresh: 16,384 addresses, each starting one handshake every 10.24 s",
       29, true},
      {"trickle-after-retry-4000-4096",
       "trickle: 4,000 Initials/s from 4,096 addresses, then 5 unanswered"
       " Initials/s from one address from 8 s on",
       29, true},
      {"mate-20-5",
       "address mate: 20 proven handshakes/s for 5 s from the phones' own"
       " address, a new and a trusted phone dialling together 1 s in",
       29, true},
      {"crowd-16-retry-2000-4096",
       "crowd: 2,000 Initials/s from 4,096 addresses, 16 new phones pairing"
       " at once from the phones' address 3 s in",
       29, true},
      {"repeats-2-40-1600-16384",
       "afresh with repeats: 16,384 addresses, each starting one handshake"
       " every 10.24 s, its token Initial sent again as new packets 40 and"
       " 80 ms after",
       29, true},
      {"acks-initial-2000-4096",
       "Initial-level ACKs: 2,000 Initials/s from 4,096 addresses, each"
       " acknowledging the server's Initial packets, its ServerHello unread",
       29, true},
      {"acks-handshake-2000-4096",
       "Handshake-level ACKs: 2,000 Initials/s from 4,096 addresses, each"
       " making its key exchange and acknowledging the server's Handshake"
       " packets, its Finished never sent",
       29, true},
      {"trickle-12-12-after-retry-4000-4096",
       "trickle: 4,000 Initials/s from 4,096 addresses, then 12 unanswered"
       " Initials/s from 12 addresses from 8 s on",
       29, true},
      {"trickle-64-64-after-retry-4000-4096",
       "trickle: 4,000 Initials/s from 4,096 addresses, then 64 unanswered"
       " Initials/s from 64 addresses from 8 s on",
       29, true},
  };
  for (const auto& f : floods) {
    if (!only.empty() && only != f.kind) continue;
    if (auto fig = scenario(argv[0], f.kind)) {
      print(f.name, *fig, *quiet);
      verdict(*fig, f.worst_3s, f.rss_after);
    } else
      std::printf("%s\n    the streaming phone was not admitted\n", f.name);
  }
  if (only.empty()) beacon_rows();
  return 0;
}
