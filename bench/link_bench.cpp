// The sender link on loopback, in one run: 100 KB video frames pushed at
// 60 fps through vx_push_encoded_video_frame to a desktop receiver's slot
// callback (latency p50/p99, frames lost), beside the QUIC layer's own
// round trip of the same bytes as raw datagrams echoed by a bare endpoint.
//
// Starts a receiver (with its LAN beacon): run it through scripts/bench.sh,
// which gives it a private network namespace.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_link.h"
#include "bench/receiver_in_netns.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/exports/vx_ffi.h"
#include "core/quic/endpoint.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/pairing_qr.h"
#include "core/service/sender_connection.h"
#include "core/service/sender_session.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace svc = core::service;

namespace {

constexpr std::size_t kFrame = 100 * 1024;
constexpr int kFrames = 600;  // 10 s at 60 fps
constexpr int kFps = 60;
constexpr int kRounds = 300;


double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

struct Arrivals {
  std::mutex mu;
  std::vector<Clock::time_point> at = std::vector<Clock::time_point>(kFrames);
  std::vector<bool> got = std::vector<bool>(kFrames);
  static void on_frame(std::uint8_t, const std::uint8_t* data, std::size_t len,
                       std::uint8_t, std::uint8_t, std::uint64_t, void* user) {
    const auto now = Clock::now();
    if (len < 12) return;
    std::uint32_t index;
    std::memcpy(&index, data + 8, 4);
    auto* self = static_cast<Arrivals*>(user);
    std::lock_guard lock(self->mu);
    if (index < kFrames && !self->got[index]) {
      self->got[index] = true;
      self->at[index] = now;
    }
  }
};

struct LinkFigures {
  std::vector<double> latency_ms;
  int sent = 0;
  int lost = 0;
};

bool run_link(LinkFigures& out) {
  auto desk = svc::CoreState::create("Bench Desk", bench::fresh_dir("link").string());
  auto phone = svc::CoreState::create("Bench Phone", bench::fresh_dir("link").string());
  if (!desk || !phone) {
    std::fprintf(stderr, "core: %s\n", (!desk ? desk.error() : phone.error()).c_str());
    return false;
  }
  svc::ReceiverOptions o;
  o.register_mdns = false;
  auto port = svc::start_desktop_receiver(*desk, 0, o);
  if (!port) {
    std::fprintf(stderr, "receiver: %s\n", port.error().c_str());
    return false;
  }
  auto qr = svc::create_pairing_qr(**desk, *port);
  auto linked = svc::connect_to_desktop_qr(*phone, qr->qr_payload);
  if (!linked) {
    std::fprintf(stderr, "connect: %s\n", linked.error().c_str());
    return false;
  }
  Arrivals arrivals;
  vx_register_slot_video_frame_callback(&Arrivals::on_frame, &arrivals);
  // Let admission seat the phone before the clock starts.
  std::this_thread::sleep_for(200ms);

  std::vector<std::uint8_t> frame(kFrame, 0x5A);
  const std::uint8_t head[] = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40};
  std::memcpy(frame.data(), head, sizeof head);
  std::vector<Clock::time_point> pushed(kFrames);
  std::vector<bool> sent(kFrames);
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kFrames); ++i) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000 / kFps) * i);
    std::memcpy(frame.data() + 8, &i, 4);
    pushed[i] = Clock::now();
    const int r = vx_push_encoded_video_frame(frame.data(), frame.size(), 1,
                                              i % 60 == 0 ? 1 : 0, 0);
    sent[i] = r == VX_PUSH_SENT;
  }
  std::this_thread::sleep_for(500ms);
  vx_register_slot_video_frame_callback(nullptr, nullptr);
  {
    std::lock_guard lock(arrivals.mu);
    for (int i = 0; i < kFrames; ++i) {
      if (!sent[i]) continue;
      ++out.sent;
      if (!arrivals.got[i]) {
        ++out.lost;
        continue;
      }
      out.latency_ms.push_back(
          std::chrono::duration<double, std::milli>(arrivals.at[i] - pushed[i]).count());
    }
  }
  (void)svc::disconnect_mobile_session(*phone);
  (void)svc::stop_desktop_receiver(*desk);
  // Let the tasks drop their core references before the cores go.
  std::this_thread::sleep_for(300ms);
  return true;
}

}  // namespace

int main() {
  if (!bench::only_loopback()) {
    std::fprintf(stderr,
                 "link_bench starts a receiver that broadcasts; run it with "
                 "scripts/bench.sh link_bench (private network namespace)\n");
    return 1;
  }
  setenv("LOCALAPPDATA", bench::fresh_dir("link").c_str(), 1);

  LinkFigures link;
  if (!run_link(link)) return 1;
  std::vector<double> raw;
  int raw_failed = 0;
  // The raw layer's figure for the same bytes at the same rate.
  if (!raw_link::link_times({kFrame}, kFps, kRounds, raw, raw_failed)) return 1;

  const double lp50 = percentile(link.latency_ms, 0.50);
  const double lp99 = percentile(link.latency_ms, 0.99);
  const double rp50 = percentile(raw, 0.50);
  const double rp99 = percentile(raw, 0.99);
  std::printf("100 KB frames at %d fps, %d frames, loopback\n", kFps, kFrames);
  std::printf("  push -> slot callback (one way): p50 %.3f ms  p99 %.3f ms  "
              "sent %d  lost %d\n",
              lp50, lp99, link.sent, link.lost);
  std::printf("  raw QUIC datagrams, same bytes (one way): p50 %.3f ms  "
              "p99 %.3f ms  rounds %zu  failed %d\n",
              rp50, rp99, raw.size(), raw_failed);
  std::printf("  ratio link / raw (target <= 1.3): p50 %.2f  p99 %.2f\n",
              rp50 > 0 ? lp50 / rp50 : 0.0, rp99 > 0 ? lp99 / rp99 : 0.0);
  std::fflush(stdout);
  // Cores and runtimes still wind down; nothing more to tear down.
  std::_Exit(link.lost == 0 ? 0 : 2);
}
