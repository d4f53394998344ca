// The frame ring's cost per frame: WriteRingFrame of one NV12 picture and
// ReadLatestRingFrame of it into a reused buffer, on the named ring in
// /dev/shm, beside its peer in the same run: two plain memcpys of the same
// bytes (into a slot of a ring-sized buffer, turning through the three
// slots, and out of it again). Sizes: 1280x720 and 1920x1080.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/vcam_bench.h"
#include "platform/shm/ring_path.h"
#include "plugin/ring/frame_ring_writer.h"
#include "vcam/ring/frame_ring_reader.h"

namespace {

using plugin::ring::kFrameRingBytes;
using plugin::ring::kFrameRingSlotBytes;

struct Size {
  const char* name;
  std::uint32_t w, h;
  std::size_t bytes() const { return std::size_t(w) * h * 3 / 2; }
};
constexpr Size kSizes[] = {{"1280x720", 1280, 720}, {"1920x1080", 1920, 1080}};

std::vector<std::uint8_t> picture(const Size& s) {
  std::vector<std::uint8_t> v(s.bytes());
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = std::uint8_t(i * 7 + (i >> 11));
  return v;
}

// A ring of the bench's own, removed when a run ends.
struct BenchRing {
  BenchRing() : name(fmt::format("/vx-bench-ring.{}", ::getpid())) {
    ::setenv(platform::shm::RING_NAME_VARIABLE, name.c_str(), 1);
    ::unsetenv("ProgramData");
  }
  ~BenchRing() {
    ::shm_unlink(name.c_str());
    ::sem_unlink(platform::shm::RingEventName(name).c_str());
  }
  std::string name;
};

void ring_write_read(benchmark::State& state, Size s) {
  BenchRing ring;
  plugin::ring::FrameRingWriter writer;
  vcam::ring::FrameRingReader reader;
  if (!writer.OpenFrameRing()) {
    state.SkipWithError("no ring");
    return;
  }
  const auto src = picture(s);
  std::vector<std::uint8_t> out;
  plugin::ring::FrameRingSlotHeader header{};
  const auto size = static_cast<std::uint32_t>(src.size());
  std::uint64_t t = 0;
  for (auto _ : state) {
    bool ok = writer.WriteRingFrame(s.w, s.h, s.w, 1, ++t, src.data(), size) &&
              reader.ReadLatestRingFrame(header, out, 0);
    if (!ok) {
      state.SkipWithError("frame lost");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != src) state.SkipWithError("frame changed on its way");
  state.SetBytesProcessed(std::int64_t(state.iterations()) * size);
}

void two_memcpys(benchmark::State& state, Size s) {
  const auto src = picture(s);
  // Like the ring: a mapping of the ring's size, three slots in turn.
  void* p = ::mmap(nullptr, kFrameRingBytes, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    state.SkipWithError("no mapping");
    return;
  }
  auto* ring = static_cast<std::uint8_t*>(p);
  std::vector<std::uint8_t> out(src.size());
  std::size_t slot = 0;
  for (auto _ : state) {
    slot = (slot + 1) % 3;
    std::uint8_t* at = ring + 256 + slot * kFrameRingSlotBytes;
    std::memcpy(at, src.data(), src.size());
    benchmark::ClobberMemory();
    std::memcpy(out.data(), at, src.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  ::munmap(p, kFrameRingBytes);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * src.size());
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Size& s : kSizes) {
    benchmark::RegisterBenchmark(
        fmt::format("ring/write+read/{}", s.name).c_str(), ring_write_read, s)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        fmt::format("ring/2xmemcpy/{}", s.name).c_str(), two_memcpys, s)
        ->Unit(benchmark::kMicrosecond);
  }
  return vcam_bench::add_section([](const vcam_bench::Timings& t) {
    std::printf(
        "\nframe ring: WriteRingFrame + ReadLatestRingFrame of one NV12 "
        "picture on the named ring; peer: two memcpys of the same bytes "
        "through a ring-sized mapping; microseconds per frame\n");
    std::printf("%-10s %10s %10s %8s %7s\n", "size", "ring", "memcpy", "ratio",
                "target");
    for (const Size& s : kSizes) {
      double ours =
          vcam_bench::timing(t, fmt::format("ring/write+read/{}", s.name));
      double peer =
          vcam_bench::timing(t, fmt::format("ring/2xmemcpy/{}", s.name));
      if (ours > 0 && peer > 0)
        std::printf("%-10s %10.1f %10.1f %7.2fx %7s\n", s.name, ours, peer,
                    ours / peer, "<= 1.3x");
    }
  });
}();

}  // namespace
