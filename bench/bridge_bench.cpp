// The bridge's cost beside the work it carries, in one run:
//  1. get_session_status through bridge_dispatch_sync (argument buffer,
//     dispatch, reply release) beside the same C++ call made directly;
//  2. an async call (stop_desktop_receiver on a stopped receiver) from
//     bridge_dispatch_async to its posted reply, beside the operation's own
//     time;
//  3. decoding a 1 MB load_cube_lut argument beside memcpy of its bytes.
// Prints both sides and their ratio for each.
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/bridge/bridge_codec.h"
#include "core/exports/vx_ffi.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/session_status.h"

namespace {

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

template <class F>
double per_call_ns(int calls, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < calls; ++i) f();
  return ns_since(t0) / calls;
}

// ---- 1. sync ---------------------------------------------------------------

void sync_overhead() {
  constexpr int CALLS = 200000;
  auto through_bridge = [] {
    uint8_t* args = bridge_allocate_buffer(8);
    BridgeSyncReply r = bridge_dispatch_sync(15, args, 8, 0);
    if (r.length < 1 || r.bytes[0] != 0) std::abort();
    bridge_release_sync_reply(r);
  };
  auto direct = [] {
    auto s = core::service::get_session_status();
    if (!s) std::abort();
  };
  for (int i = 0; i < 10000; ++i) through_bridge(), direct();
  double bridge_ns = 0, direct_ns = 0;
  // Interleaved rounds, best of each, so that a noisy neighbour hits both.
  bridge_ns = direct_ns = 1e18;
  for (int round = 0; round < 5; ++round) {
    bridge_ns = std::min(bridge_ns, per_call_ns(CALLS / 5, through_bridge));
    direct_ns = std::min(direct_ns, per_call_ns(CALLS / 5, direct));
  }
  std::printf(
      "sync get_session_status: bridge %.0f ns/call, direct %.0f ns/call, "
      "overhead %.0f ns (target <= 1000), ratio %.2f\n",
      bridge_ns, direct_ns, bridge_ns - direct_ns, bridge_ns / direct_ns);
}

// ---- 2. async --------------------------------------------------------------

std::mutex g_mu;
std::condition_variable g_cv;
std::int64_t g_posted_port = -1;
Clock::time_point g_posted_at;

bool post(int64_t port, uint8_t* bytes, int32_t length,
          BridgeReleaseFn release) {
  const auto now = Clock::now();
  if (length < 1 || bytes[0] != 0) std::abort();
  release(bytes, length);
  {
    std::lock_guard lock(g_mu);
    g_posted_port = port;
    g_posted_at = now;
  }
  g_cv.notify_one();
  return true;
}

// The floor under any worker pool: waking one sleeping thread through a
// condition variable and reading the clock there.
std::vector<double> hand_off_floor(int calls) {
  std::mutex mu;
  std::condition_variable cv;
  int want = -1, seen = -1;
  Clock::time_point woke_at;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return want != seen; });
      if (want < 0) return;
      seen = want;
      woke_at = Clock::now();
      cv.notify_all();
    }
  });
  std::vector<double> out;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    std::unique_lock lock(mu);
    want = i;
    cv.notify_all();
    cv.wait(lock, [&] { return seen == i; });
    out.push_back(std::chrono::duration<double, std::nano>(woke_at - t0).count());
  }
  {
    std::lock_guard lock(mu);
    want = -1;
  }
  cv.notify_all();
  waiter.join();
  return out;
}

void async_overhead() {
  constexpr int CALLS = 20000;
  bridge_register_post_function(&post);
  std::vector<double> round_trip, own;
  round_trip.reserve(CALLS);
  own.reserve(CALLS);
  // Apart, not interleaved: a direct call between two dispatches leaves
  // the worker cold and would be counted against the bridge.
  for (int i = 0; i < CALLS + 1000; ++i) {
    const auto t0 = Clock::now();
    bridge_dispatch_async(31, i, bridge_allocate_buffer(8), 8, 0);
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [&] { return g_posted_port == i; });
    if (i >= 1000)  // warm-up done
      round_trip.push_back(
          std::chrono::duration<double, std::nano>(g_posted_at - t0).count());
  }
  for (int i = 0; i < CALLS + 1000; ++i) {
    const auto t0 = Clock::now();
    if (!core::service::stop_desktop_receiver()) std::abort();
    if (i >= 1000) own.push_back(ns_since(t0));
  }
  const double rt50 = percentile(round_trip, 0.5) / 1e3;
  const double rt99 = percentile(round_trip, 0.99) / 1e3;
  const double op50 = percentile(own, 0.5) / 1e3;
  const double op99 = percentile(own, 0.99) / 1e3;
  std::printf(
      "async stop_desktop_receiver: dispatch to posted reply p50 %.1f us "
      "p99 %.1f us; operation alone p50 %.1f us p99 %.1f us; overhead p50 "
      "%.1f us p99 %.1f us (target p99 < 50); ratio p99 %.2f\n",
      rt50, rt99, op50, op99, rt50 - op50, rt99 - op99, rt99 / op99);
  const auto floor = hand_off_floor(CALLS);
  const double f50 = percentile(floor, 0.5) / 1e3;
  const double f99 = percentile(floor, 0.99) / 1e3;
  std::printf(
      "  thread hand-off floor (condition variable wake): p50 %.1f us p99 "
      "%.1f us; bridge overhead above it p50 %.1f us p99 %.1f us\n",
      f50, f99, rt50 - op50 - f50, rt99 - op99 - f99);
}

// ---- 3. decoding -----------------------------------------------------------

std::string cube_text(std::size_t bytes) {
  std::string text = "TITLE \"Bench\"\nLUT_3D_SIZE 33\n";
  while (text.size() < bytes) text += "0.123456 0.654321 0.500000\n";
  text.resize(bytes);
  return text;
}

void decode_vs_memcpy() {
  constexpr std::size_t MB = 1 << 20;
  constexpr int ROUNDS = 40;
  const std::string text = cube_text(MB - 4);
  std::vector<std::uint8_t> args(4 + text.size());
  const std::uint32_t n = static_cast<std::uint32_t>(text.size());
  std::memcpy(args.data(), &n, 4);
  std::memcpy(args.data() + 4, text.data(), text.size());

  double decode_ns = 1e18, copy_ns = 1e18, warm_ns = 1e18;
  std::string warm(text.size(), '\0');
  std::size_t sink = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    // The app's buffer, filled outside the timed part.
    auto* p = bridge_allocate_buffer(static_cast<int32_t>(args.size()));
    std::memcpy(p, args.data(), args.size());
    core::bridge::ArgumentBuffer buffer(p, static_cast<int32_t>(args.size()),
                                        static_cast<int32_t>(args.size()));
    auto t0 = Clock::now();
    {
      core::bridge::BridgeReader reader(buffer);
      std::string decoded = reader.get_text();
      reader.finish();
      sink += decoded.size();
    }
    decode_ns = std::min(decode_ns, ns_since(t0));

    // The peer: the same bytes copied into a fresh string.
    auto* q = static_cast<std::uint8_t*>(std::malloc(args.size()));
    std::memcpy(q, args.data(), args.size());
    t0 = Clock::now();
    {
      std::string copy(text.size(), '\0');
      std::memcpy(copy.data(), q + 4, text.size());
      std::free(q);
      sink += copy.size();
    }
    copy_ns = std::min(copy_ns, ns_since(t0));

    // And into a buffer already in place, the copy at its fastest.
    t0 = Clock::now();
    std::memcpy(warm.data(), args.data() + 4, text.size());
    warm_ns = std::min(warm_ns, ns_since(t0));
    sink += static_cast<unsigned char>(warm[r]);
  }
  if (sink == 0) std::abort();
  std::printf(
      "decode 1 MB load_cube_lut argument: %.0f us (%.2f GB/s); memcpy into "
      "a new string %.0f us (%.2f GB/s), ratio %.2f (target <= 3); memcpy "
      "into a warm buffer %.0f us, ratio %.2f\n",
      decode_ns / 1e3, MB / decode_ns, copy_ns / 1e3, MB / copy_ns,
      decode_ns / copy_ns, warm_ns / 1e3, decode_ns / warm_ns);
}

}  // namespace

int main() {
  // Keep freed megabytes mapped, as a long-running app's heap is: both sides
  // of the decode comparison then measure copying, not fresh page faults.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vx-bridge-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  if (!core::service::init_core("Bench", dir.string())) {
    std::fprintf(stderr, "init_core failed\n");
    return 1;
  }
  sync_overhead();
  async_overhead();
  decode_vs_memcpy();
  std::filesystem::remove_all(dir);
  return 0;
}
