// The desktop receiver under four streaming test phones on loopback, beside
// a plain-UDP floor in the same run: the same access units fragmented into
// the same media datagrams, received by one thread that only reassembles.
// Prints receiver CPU time per frame and per MB, frames lost at 0 % loss and
// the send-to-callback latency (p50/p99, also per 100 KB).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/crypto/pairing_offer.h"
#include "core/service/desktop_receiver.h"
#include "core/service/frame_io.h"
#include "core/service/pairing_qr.h"
#include "core/wire/fragmenter.h"
#include "core/wire/frame_reassembler.h"
#include "tests/phone_client/phone_client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace svc = core::service;

namespace {

constexpr int kPhones = 4;
constexpr int kFrames = 300;  // per phone, 10 s at 30 fps
constexpr int kGop = 30;
// Frames of the first two GOPs are reported apart: fresh connections still
// grow their congestion windows then, and on loopback the window at the
// second key frame is often smaller than the frame.
constexpr int kWarmupGops = 2;

std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          Clock::now().time_since_epoch())
          .count());
}

// Frame sizes of one phone: 60-150 KB key frames, 10-30 KB others.
std::vector<std::vector<std::uint8_t>> make_frames(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < kFrames; ++i) {
    const bool key = i % kGop == 0;
    const std::size_t len =
        key ? 60'000 + rng() % 90'001 : 10'000 + rng() % 20'001;
    std::vector<std::uint8_t> f(len);
    for (auto& b : f) b = static_cast<std::uint8_t>(rng());
    out.push_back(std::move(f));
  }
  return out;
}

struct Latency {
  std::mutex mu;
  std::vector<double> us;
  std::vector<double> us_per_100k;  // key frames only, scaled to 100 KB
  // Frames sent in the warm-up are reported apart.
  std::uint64_t steady_from_us = 0;
  std::vector<double> warmup_us;
  std::vector<double> warmup_key_us_per_100k;
  std::size_t bytes = 0;
  void add(std::uint64_t sent_us, std::size_t len) {
    const double d = static_cast<double>(now_us() - sent_us);
    const double per_100k = d * 100'000.0 / static_cast<double>(len);
    std::lock_guard l(mu);
    const bool warm = sent_us >= steady_from_us;
    (warm ? us : warmup_us).push_back(d);
    if (len >= 60'000)
      (warm ? us_per_100k : warmup_key_us_per_100k).push_back(per_100k);
    bytes += len;
  }
  // How long the sender's own send call took for each key frame after the
  // warm-up, per 100 KB: the part of the latency spent before the receiver
  // could have all of it.
  std::vector<double> key_send_us_per_100k;
  void add_send(std::uint64_t sent_us, std::uint64_t took_us, std::size_t len) {
    std::lock_guard l(mu);
    if (sent_us >= steady_from_us && len >= 60'000)
      key_send_us_per_100k.push_back(static_cast<double>(took_us) * 100'000.0 /
                                     static_cast<double>(len));
  }
  std::size_t frames() const { return us.size() + warmup_us.size(); }
  void start(std::chrono::microseconds warmup) {
    std::lock_guard l(mu);
    steady_from_us = now_us() + static_cast<std::uint64_t>(warmup.count());
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double thread_cpu_seconds(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)),
                std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The thread ids of the runtime's workers: one blocking task per worker at
// once, so each lands on its own thread.
std::vector<long> worker_tids(core::quic::Runtime& rt) {
  const std::size_t n = rt.worker_count();
  std::mutex mu;
  std::set<long> tids;
  std::atomic<std::size_t> arrived{0};
  std::vector<core::quic::JoinHandle<void>> handles;
  for (std::size_t i = 0; i < n; ++i) {
    // State goes in as parameters: a coroutine lambda's captures die with
    // the closure, before the task first runs.
    handles.push_back(rt.spawn(
        [](std::mutex* mu, std::set<long>* tids, std::atomic<std::size_t>* arrived,
           std::size_t n) -> core::quic::Task<void> {
          {
            std::lock_guard l(*mu);
            tids->insert(static_cast<long>(::syscall(SYS_gettid)));
          }
          ++*arrived;
          const auto until = Clock::now() + 2s;
          while (*arrived < n && Clock::now() < until) std::this_thread::yield();
          co_return;
        }(&mu, &tids, &arrived, n)));
  }
  for (auto& h : handles) (void)h.wait();
  return {tids.begin(), tids.end()};
}

Latency* receiver_latency = nullptr;

void on_slot_frame(std::uint8_t, const std::uint8_t*, std::size_t len,
                   std::uint8_t, std::uint8_t, std::uint64_t ts, void*) {
  receiver_latency->add(ts, len);
}

struct Figures {
  double cpu_s = 0;
  std::size_t frames = 0;
  std::size_t sent = 0;
  std::size_t bytes = 0;
  double p50 = 0, p99 = 0, p99_per_100k = 0, send_p99_per_100k = 0;
  double warmup_p99 = 0, warmup_key_max_per_100k = 0;
};

Figures summarize(Latency& latency, double cpu_s, std::size_t sent) {
  std::lock_guard l(latency.mu);
  Figures fig;
  fig.cpu_s = cpu_s;
  fig.frames = latency.frames();
  fig.sent = sent;
  fig.bytes = latency.bytes;
  fig.p50 = percentile(latency.us, 0.5);
  fig.p99 = percentile(latency.us, 0.99);
  fig.p99_per_100k = percentile(latency.us_per_100k, 0.99);
  fig.send_p99_per_100k = percentile(latency.key_send_us_per_100k, 0.99);
  fig.warmup_p99 = percentile(latency.warmup_us, 0.99);
  fig.warmup_key_max_per_100k = percentile(latency.warmup_key_us_per_100k, 1.0);
  return fig;
}

// `in_step`: every phone sends its frames at the same instants, so the
// four key frames land together; otherwise phone i starts a quarter frame
// interval after phone i-1, as independent phones would.
Figures run_receiver(const std::vector<std::vector<std::vector<std::uint8_t>>>& all,
                     bool in_step) {
  Figures fig;
  auto core = svc::CoreState::create("Bench Desktop",
                                     std::filesystem::temp_directory_path()
                                         .append("vx-bench-rx")
                                         .string());
  if (!core) {
    std::fprintf(stderr, "core: %s\n", core.error().c_str());
    std::exit(1);
  }
  svc::ReceiverOptions options;
  options.register_mdns = false;
  auto port = svc::start_desktop_receiver(*core, 0, options);
  if (!port) std::exit(1);
  (*(*core)->session.write())->layout_mode = "grid";

  std::vector<std::unique_ptr<vx_test::PhoneClient>> phones;
  for (int i = 0; i < kPhones; ++i) {
    auto qr = svc::create_pairing_qr(**core, *port);
    auto offer = core::crypto::parse_pairing_uri(qr->qr_payload, svc::unix_time_now());
    auto p = std::make_unique<vx_test::PhoneClient>();
    p->expect_desktop(offer->fingerprint);
    auto r = p->pair({asio::ip::address_v4::loopback(), *port},
                     "Bench " + std::to_string(i), offer->nonce);
    if (!r || !r->accepted) {
      std::fprintf(stderr, "phone %d not admitted\n", i);
      std::exit(1);
    }
    phones.push_back(std::move(p));
  }

  Latency latency;
  receiver_latency = &latency;
  svc::frame_io().register_slot_video_frame_callback(&on_slot_frame, nullptr);
  const auto tids = worker_tids((*core)->runtime);
  double cpu0 = 0;
  for (long t : tids) cpu0 += thread_cpu_seconds(t);

  latency.start(kWarmupGops * kGop * 33'333us);
  std::vector<std::thread> senders;
  std::atomic<std::size_t> sent{0};
  for (int i = 0; i < kPhones; ++i) {
    senders.emplace_back([&, i] {
      const auto start = Clock::now() + (in_step ? 0us : i * 8'333us);
      for (int f = 0; f < kFrames; ++f) {
        std::this_thread::sleep_until(start + f * 33'333us);
        const std::uint64_t t0 = now_us();
        phones[i]->send_frame(false, static_cast<std::uint16_t>(f), 1,
                              f % kGop == 0, t0, all[i][f], 0.0f);
        latency.add_send(t0, now_us() - t0, all[i][f].size());
        ++sent;
      }
    });
  }
  for (auto& t : senders) t.join();
  const auto expected = static_cast<std::size_t>(kPhones * kFrames);
  const auto until = Clock::now() + 3s;
  while (Clock::now() < until) {
    {
      std::lock_guard l(latency.mu);
      if (latency.frames() >= expected) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  double cpu1 = 0;
  for (long t : tids) cpu1 += thread_cpu_seconds(t);
  svc::frame_io().register_slot_video_frame_callback(nullptr, nullptr);

  fig = summarize(latency, cpu1 - cpu0, sent);
  phones.clear();
  (void)svc::stop_desktop_receiver(*core);
  // Let the phone tasks release the core before it goes.
  while (core->use_count() > 1) std::this_thread::sleep_for(5ms);
  return fig;
}

// The floor: the same datagrams over plain UDP, one receiving thread that
// reassembles per sender and notes the latency.
Figures run_plain_udp(const std::vector<std::vector<std::vector<std::uint8_t>>>& all) {
  Figures fig;
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t alen = sizeof addr;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &alen);
  // As large a buffer as the receiver's own socket gets.
  int buf = 16 << 20;
  if (::setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);

  Latency latency;
  std::atomic<bool> done{false};
  std::atomic<long> rx_tid{0};
  std::thread receiver([&] {
    rx_tid = static_cast<long>(::syscall(SYS_gettid));
    std::unordered_map<std::uint16_t, core::wire::FrameReassembler> per_port;
    std::vector<std::uint8_t> d(2048);
    while (!done) {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(rx, d.data(), d.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      auto out = per_port[ntohs(from.sin_port)].reassemble_datagram(
          {d.data(), static_cast<std::size_t>(n)});
      if (out.frame) latency.add(out.frame->timestamp_us, out.frame->data.size());
    }
  });
  while (rx_tid == 0) std::this_thread::yield();
  const double cpu0 = thread_cpu_seconds(rx_tid);

  latency.start(kWarmupGops * kGop * 33'333us);
  std::vector<std::thread> senders;
  std::atomic<std::size_t> sent{0};
  for (int i = 0; i < kPhones; ++i) {
    senders.emplace_back([&, i] {
      int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
      const auto start = Clock::now();
      for (int f = 0; f < kFrames; ++f) {
        std::this_thread::sleep_until(start + f * 33'333us);
        const std::uint64_t t0 = now_us();
        auto datagrams = core::wire::fragment_frame(
            false, 0, static_cast<std::uint16_t>(f), 1, f % kGop == 0 ? 1 : 0,
            t0, all[i][f], 0.0f);
        for (const auto& dg : *datagrams)
          ::sendto(tx, dg->data(), dg->size(), 0,
                   reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        latency.add_send(t0, now_us() - t0, all[i][f].size());
        ++sent;
      }
      ::close(tx);
    });
  }
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(200ms);
  const double cpu1 = thread_cpu_seconds(rx_tid);
  done = true;
  receiver.join();
  ::close(rx);
  fig = summarize(latency, cpu1 - cpu0, sent);
  return fig;
}

void print(const char* name, const Figures& f) {
  const double mb = static_cast<double>(f.bytes) / 1e6;
  std::printf(
      "%-10s frames %zu/%zu lost %zu  cpu %.3f s  %.1f us/frame  %.1f ms/MB  "
      "latency p50 %.0f us p99 %.0f us  key-frame p99 per 100 KB %.0f us\n"
      "%-10s key frames: the sender's own send call took p99 %.0f us per 100 KB\n"
      "%-10s first %d s: latency p99 %.0f us, key frame per 100 KB %.0f us\n",
      name, f.frames, f.sent, f.sent - std::min(f.sent, f.frames), f.cpu_s,
      f.frames ? f.cpu_s * 1e6 / static_cast<double>(f.frames) : 0.0,
      mb > 0 ? f.cpu_s * 1e3 / mb : 0.0, f.p50, f.p99, f.p99_per_100k, "",
      f.send_p99_per_100k, "", kWarmupGops * kGop / 30, f.warmup_p99,
      f.warmup_key_max_per_100k);
}

}  // namespace

int main() {
  const auto data_dir = std::filesystem::temp_directory_path() / "vx-bench-data";
  std::filesystem::create_directories(data_dir);
  ::setenv("LOCALAPPDATA", data_dir.c_str(), 1);
  std::vector<std::vector<std::vector<std::uint8_t>>> all;
  for (int i = 0; i < kPhones; ++i) all.push_back(make_frames(100 + i));

  const Figures rx = run_receiver(all, true);
  const Figures staggered = run_receiver(all, false);
  const Figures udp = run_plain_udp(all);
  std::printf("%d phones x %d frames at 30 fps, key frames 60-150 KB, others 10-30 KB; phones in step:\n",
              kPhones, kFrames);
  print("receiver", rx);
  std::printf("phones out of step (a quarter frame apart):\n");
  print("receiver", staggered);
  std::printf("phones in step, over plain UDP:\n");
  print("plain UDP", udp);
  if (udp.cpu_s > 0 && udp.frames > 0 && rx.frames > 0)
    std::printf(
        "ratio receiver/UDP: cpu per frame %.2f, p99 latency %.2f, key-frame "
        "p99 per 100 KB %.2f\n",
        (rx.cpu_s / static_cast<double>(rx.frames)) /
            (udp.cpu_s / static_cast<double>(udp.frames)),
        udp.p99 > 0 ? rx.p99 / udp.p99 : 0.0,
        udp.p99_per_100k > 0 ? rx.p99_per_100k / udp.p99_per_100k : 0.0);
  return rx.frames == rx.sent && staggered.frames == staggered.sent ? 0 : 1;
}
