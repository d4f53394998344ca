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
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Only loopback may exist here: the receiver broadcasts its beacon.
bool only_loopback() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  int n = 0;
  while (std::getline(dev, line)) {
    if (++n <= 2) continue;
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
  }
  return true;
}

std::filesystem::path temp_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "vx-link-XXXXXX").string();
  if (!mkdtemp(t.data())) std::abort();
  return t;
}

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
  auto desk = svc::CoreState::create("Bench Desk", temp_dir().string());
  auto phone = svc::CoreState::create("Bench Phone", temp_dir().string());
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

// The raw layer's figure for the same bytes: a frame's worth of datagrams
// sent in one batch, timed from the send to the last one read on the far
// side, with the reader placed as the receiver places its media task.
struct RawArrivals {
  std::vector<std::atomic<long long>> done_ns;
  explicit RawArrivals(std::size_t n) : done_ns(n) {}
};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             Clock::now().time_since_epoch())
      .count();
}

core::quic::Task<void> raw_reader(core::quic::Connection conn,
                                  std::shared_ptr<RawArrivals> arrivals,
                                  std::size_t per_round) {
  std::vector<std::size_t> seen(arrivals->done_ns.size());
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    std::uint32_t round = 0;
    if (d->size() < sizeof round) continue;
    std::memcpy(&round, d->data(), sizeof round);
    if (round >= seen.size()) continue;
    if (++seen[round] == per_round) arrivals->done_ns[round] = now_ns();
  }
}

bool run_raw(std::vector<double>& one_way_ms, int& failed) {
  core::quic::Runtime runtime(2);
  auto server_id = core::crypto::generate_identity();
  auto client_id = core::crypto::generate_identity();
  auto server_trust = core::crypto::PeerTrustStore::create();
  auto client_trust = core::crypto::PeerTrustStore::create();
  server_trust->pin_peer_key(client_id->public_key);
  client_trust->pin_peer_key(server_id->public_key);
  auto server = core::quic::create_server_endpoint(
      runtime, {asio::ip::address_v4::loopback(), 0}, *server_id, server_trust);
  auto client = core::quic::create_client_endpoint(runtime, *client_id, client_trust);
  if (!server || !client) return false;
  auto accepted = runtime.spawn(server->accept());
  auto conn = runtime.block_on(client->connect(
      *server->local_addr(), std::string(svc::DESKTOP_SERVER_NAME)));
  if (!conn || !*conn) return false;
  auto peer = accepted.wait();
  if (!peer || !*peer) return false;
  const std::size_t size = std::min<std::size_t>(1136, (*conn)->max_datagram_size());
  const std::size_t count = (kFrame + size - 1) / size;
  auto arrivals = std::make_shared<RawArrivals>(kRounds);
  auto reader = runtime.spawn_near((**peer).executor(),
                                   raw_reader(**peer, arrivals, count));
  for (std::uint32_t round = 0; round < static_cast<std::uint32_t>(kRounds);
       ++round) {
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> batch;
    for (std::size_t i = 0; i < count; ++i) {
      auto d = std::make_shared<std::vector<std::uint8_t>>(size, 0x5A);
      std::memcpy(d->data(), &round, sizeof round);
      batch.push_back(std::move(d));
    }
    const long long t0 = now_ns();
    if ((*conn)->send_datagrams(batch) != batch.size()) {
      ++failed;
      continue;
    }
    const auto until = Clock::now() + 1s;
    while (arrivals->done_ns[round] == 0 && Clock::now() < until)
      std::this_thread::sleep_for(50us);
    const long long t1 = arrivals->done_ns[round];
    if (t1 == 0) {
      ++failed;
      continue;
    }
    one_way_ms.push_back(static_cast<double>(t1 - t0) / 1e6);
    std::this_thread::sleep_for(std::chrono::microseconds(1000000 / kFps));
  }
  reader.cancel();
  (void)reader.wait();
  core::quic::close_client_endpoint(*client);
  core::quic::close_server_endpoint(*server);
  return true;
}

}  // namespace

int main() {
  if (!only_loopback()) {
    std::fprintf(stderr,
                 "link_bench starts a receiver that broadcasts; run it with "
                 "scripts/bench.sh link_bench (private network namespace)\n");
    return 1;
  }
  setenv("LOCALAPPDATA", temp_dir().c_str(), 1);

  LinkFigures link;
  if (!run_link(link)) return 1;
  std::vector<double> raw;
  int raw_failed = 0;
  if (!run_raw(raw, raw_failed)) return 1;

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
