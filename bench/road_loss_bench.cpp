// The road under loss: a phone's stream shaped as 720p30 (a key frame every
// second and whenever the desktop asks for one) pushed through the sender
// role to a desktop receiver's slot callback across a UDP relay on loopback
// that loses packets at random each way, drops out for a while, or drops out
// 200 ms every 2 s. No parity, no bitrate reaction. Per row: frames delivered
// complete beside the limit the loss allows (the sum of (1-p)^k over the same
// frames, k a frame's datagram count), seconds from the link's return to the
// first complete key frame, and whether the sender ever went a second of
// the link being up with no push accepted.
//
// Starts a receiver (with its LAN beacon): run it through scripts/bench.sh,
// which gives it a private network namespace.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/receiver_in_netns.h"
#include "core/crypto/pairing_offer.h"
#include "core/exports/vx_ffi.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/pairing_qr.h"
#include "core/service/sender_connection.h"
#include "core/service/sender_session.h"
#include "core/service/studio_controls.h"
#include "tests/support/udp_relay.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace svc = core::service;

namespace {

constexpr int kFps = 30;
constexpr int kKeyInterval = 30;           // frames: one second
constexpr std::size_t kKeyBytes = 48'000;  // about 2.5 Mbit/s at 720p30
constexpr std::size_t kDeltaBytes = 9'000;
constexpr std::size_t kShard = 1'120;      // media bytes per datagram
constexpr auto kLead = 2s;                 // clean, before the fault
constexpr auto kTail = 3s;                 // clean, after it

struct Row {
  const char* name;
  double loss = 0;                            // random loss each way
  std::chrono::milliseconds outage{0};        // one drop-out
  bool periodic = false;                      // 200 ms every 2 s
  std::chrono::milliseconds span{20'000};     // of loss or periodic outages
};


std::size_t datagrams_of(std::size_t bytes) { return (bytes + kShard - 1) / kShard; }

struct Pushed {
  Clock::time_point at;
  std::size_t datagrams = 0;
  double loss = 0;  // the link's loss when it was pushed; 1 in a drop-out
  bool accepted = false;
};

struct Arrival {
  Clock::time_point at;
  std::uint32_t index = 0;
  bool key = false;
};

struct Arrivals {
  std::mutex mu;
  std::vector<Arrival> got;
  static void on_frame(std::uint8_t, const std::uint8_t* data, std::size_t len,
                       std::uint8_t, std::uint8_t keyframe, std::uint64_t, void* user) {
    const auto now = Clock::now();
    if (len < 12) return;
    std::uint32_t index;
    std::memcpy(&index, data + len - 4, 4);
    auto* self = static_cast<Arrivals*>(user);
    std::lock_guard lock(self->mu);
    self->got.push_back({now, index, keyframe != 0});
  }
};

// What the link does now, as the fault thread sets it.
struct LinkState {
  std::atomic<double> loss{0};
  std::atomic<bool> out{false};
};

struct Figures {
  int frames = 0;          // pushed from the fault's start to the end
  int delivered = 0;
  double limit = 0;
  double key_after_s = -1;  // worst return; -1: no key frame came
  bool stalled = false;
  double fps_after = 0;     // over the tail's last two seconds
};

// Runs the fault of `row` on `relay`, noting each return of the link.
void drive_fault(const Row& row, vx_test::UdpRelay& relay, LinkState& link,
                 Clock::time_point start, std::vector<Clock::time_point>& returns) {
  std::this_thread::sleep_until(start);
  if (row.loss > 0) {
    link.loss = row.loss;
    relay.set_drop(row.loss);
    std::this_thread::sleep_until(start + row.span);
    relay.set_drop(0);
    link.loss = 0;
    returns.push_back(Clock::now());
    return;
  }
  const auto outage = row.periodic ? std::chrono::milliseconds(200) : row.outage;
  const int count = row.periodic ? static_cast<int>(row.span / 2s) : 1;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * 2s);
    link.out = true;
    relay.blackhole(true);
    std::this_thread::sleep_until(start + i * 2s + outage);
    relay.blackhole(false);
    link.out = false;
    returns.push_back(Clock::now());
  }
}

std::optional<Figures> run_row(const Row& row, const std::shared_ptr<svc::CoreState>& desk,
                               const std::shared_ptr<svc::CoreState>& phone, std::uint16_t port) {
  auto qr = svc::create_pairing_qr(*desk, port);
  if (!qr) return std::nullopt;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch()).count());
  auto offer = core::crypto::parse_pairing_uri(qr->qr_payload, now);
  if (!offer) return std::nullopt;
  vx_test::UdpRelay relay({asio::ip::address_v4::loopback(), port}, {}, 20261217);
  // The same offer, reached through the relay.
  offer->endpoints = {core::SocketAddress::v4({127, 0, 0, 1}, relay.addr().port())};
  auto linked = svc::connect_to_desktop_qr(phone, core::crypto::build_pairing_uri(*offer));
  if (!linked) {
    std::fprintf(stderr, "connect: %s\n", linked.error().c_str());
    return std::nullopt;
  }
  Arrivals arrivals;
  vx_register_slot_video_frame_callback(&Arrivals::on_frame, &arrivals);
  std::this_thread::sleep_for(300ms);  // admission seats the phone

  const auto fault_span = row.loss > 0 || row.periodic ? row.span : row.outage;
  const auto start = Clock::now();
  const auto fault_at = start + kLead;
  const auto end = fault_at + fault_span + kTail;
  LinkState link;
  std::vector<Clock::time_point> returns;
  std::thread fault([&] { drive_fault(row, relay, link, fault_at, returns); });

  std::vector<Pushed> pushed;
  std::vector<std::uint8_t> frame;
  for (std::uint32_t i = 0;; ++i) {
    const auto due = start + std::chrono::nanoseconds(1'000'000'000 / kFps) * i;
    if (due >= end) break;
    std::this_thread::sleep_until(due);
    const bool key = i % kKeyInterval == 0 || vx_take_pending_idr_request() != 0;
    frame.assign(key ? kKeyBytes : kDeltaBytes, 0x5A);
    const std::uint8_t head[] = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
    std::memcpy(frame.data(), head, sizeof head);
    std::memcpy(frame.data() + frame.size() - 4, &i, 4);
    Pushed p;
    p.at = Clock::now();
    p.datagrams = datagrams_of(frame.size());
    p.loss = link.out ? 1.0 : link.loss.load();
    p.accepted = vx_push_encoded_video_frame(frame.data(), frame.size(), 1, key ? 1 : 0, 0) ==
                 VX_PUSH_SENT;
    pushed.push_back(p);
  }
  fault.join();
  std::this_thread::sleep_for(300ms);
  vx_register_slot_video_frame_callback(nullptr, nullptr);
  (void)svc::disconnect_mobile_session(phone);

  Figures f;
  std::lock_guard lock(arrivals.mu);
  std::vector<bool> arrived(pushed.size());
  for (const Arrival& a : arrivals.got)
    if (a.index < arrived.size()) arrived[a.index] = true;
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    const Pushed& p = pushed[i];
    // Random loss counts while it lasts; a drop-out to the end, so the
    // frames after the link's return count too.
    const bool counted = row.loss > 0 ? p.at >= fault_at && p.at < fault_at + fault_span
                                      : p.at >= fault_at;
    if (!counted) continue;
    ++f.frames;
    f.limit += std::pow(1.0 - p.loss, static_cast<double>(p.datagrams));
    if (arrived[i]) ++f.delivered;
  }
  for (const auto back : returns) {
    double first = -1;
    for (const Arrival& a : arrivals.got)
      if (a.key && a.at >= back) {
        first = std::chrono::duration<double>(a.at - back).count();
        break;
      }
    if (first < 0) {
      f.key_after_s = -1;
      break;
    }
    f.key_after_s = std::max(f.key_after_s, first);
  }
  // A second of the run with the link up and no push accepted is a stall;
  // while the link is out, the send buffer fills as it should.
  for (auto s = start; s + 1s <= end; s += 1s) {
    bool any = false, out = false;
    for (const Pushed& p : pushed) {
      if (p.at < s || p.at >= s + 1s) continue;
      any = any || p.accepted;
      out = out || p.loss >= 1.0;
    }
    if (!any && !out) f.stalled = true;
  }
  int late = 0;
  for (const Arrival& a : arrivals.got)
    if (a.index < pushed.size() && pushed[a.index].at >= end - 2s) ++late;
  f.fps_after = late / 2.0;
  return f;
}

}  // namespace

int main() {
  if (!bench::only_loopback()) {
    std::fprintf(stderr,
                 "road_loss_bench starts a receiver that broadcasts; run it with "
                 "scripts/bench.sh road_loss_bench (private network namespace)\n");
    return 1;
  }
  setenv("LOCALAPPDATA", bench::fresh_dir("loss").c_str(), 1);
  auto desk = svc::CoreState::create("Bench Desk", bench::fresh_dir("loss").string());
  auto phone = svc::CoreState::create("Bench Phone", bench::fresh_dir("loss").string());
  if (!desk || !phone) {
    std::fprintf(stderr, "core: %s\n", (!desk ? desk.error() : phone.error()).c_str());
    return 1;
  }
  svc::ReceiverOptions o;
  o.register_mdns = false;
  auto port = svc::start_desktop_receiver(*desk, 0, o);
  if (!port) {
    std::fprintf(stderr, "receiver: %s\n", port.error().c_str());
    return 1;
  }
  // Every slot's frames reach the slot callback.
  (void)svc::set_multi_cam_layout(*desk, "grid", 0, 1);

  const Row rows[] = {
      {"1 % loss 20 s", 0.01},   {"2 % loss 20 s", 0.02},   {"5 % loss 20 s", 0.05},
      {"10 % loss 20 s", 0.10},  {"20 % loss 20 s", 0.20},  {"0.1 s drop-out", 0, 100ms},
      {"0.5 s drop-out", 0, 500ms}, {"1 s drop-out", 0, 1000ms}, {"3 s drop-out", 0, 3000ms},
      {"200 ms every 2 s, 20 s", 0, 0ms, true},
      {"2 % loss 5 min", 0.02, 0ms, false, 300'000ms},
  };
  std::printf("road under loss: %zu KB key frame every %d frames, %zu KB others, %d fps, "
              "loopback relay, no parity\n",
              kKeyBytes / 1000, kKeyInterval, kDeltaBytes / 1000, kFps);
  std::printf("%-24s %8s %9s %7s %13s %8s %9s %s\n", "row", "frames", "delivered", "limit",
              "key after (s)", "stalled", "fps after", "target");
  bool all = true;
  for (const Row& row : rows) {
    auto f = run_row(row, *desk, *phone, *port);
    if (!f) return 1;
    // Drop-outs: the picture back within 1 s of the link's return; loss:
    // pushes accepted every second and 30 fps again within 1 s plus a key
    // frame interval.
    const bool met = !f->stalled && f->key_after_s >= 0 && f->fps_after >= kFps - 1 &&
                     f->key_after_s <= (row.loss > 0 ? 2.0 : 1.0);
    all = all && met;
    char key[32];
    if (f->key_after_s < 0)
      std::snprintf(key, sizeof key, "never");
    else
      std::snprintf(key, sizeof key, "%.2f", f->key_after_s);
    std::printf("%-24s %8d %9d %7.1f %13s %8s %9.1f %s\n", row.name, f->frames, f->delivered,
                f->limit, key, f->stalled ? "yes" : "no", f->fps_after, met ? "met" : "MISSED");
    std::fflush(stdout);
  }
  (void)svc::stop_desktop_receiver(*desk);
  std::this_thread::sleep_for(300ms);
  std::_Exit(all ? 0 : 2);
}
