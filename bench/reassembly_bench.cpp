// Fragmenting and reassembling one 100 KB frame, without parity and with
// parity ratios 0.1 and 0.3 (also with one lost data shard rebuilt), beside
// the physical floor of copying the frame twice with memcpy.
//
// Payload copies per frame on the lossless path: one on the sending side
// (frame into its datagrams; parity is computed into its datagrams), one on
// the receiving side (each payload into its place in the frame). The
// receiving rows count the bytes copied through memcpy and memmove (linked
// through wrappers) per frame byte.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/wire/fragmenter.h"
#include "core/wire/frame_reassembler.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_alloc_bytes{0};
// Bytes copied by memcpy and memmove while `g_count_copies` is set.
bool g_count_copies = false;
std::uint64_t g_copied = 0;

}  // namespace

extern "C" {
void* __real_memcpy(void* dst, const void* src, std::size_t n);
void* __real_memmove(void* dst, const void* src, std::size_t n);
void* __wrap_memcpy(void* dst, const void* src, std::size_t n) {
  if (g_count_copies) g_copied += n;
  return __real_memcpy(dst, src, n);
}
void* __wrap_memmove(void* dst, const void* src, std::size_t n) {
  if (g_count_copies) g_copied += n;
  return __real_memmove(dst, src, n);
}
}

// Counts heap allocations so the figures show what one frame costs.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t FRAME_LEN = 100 * 1024;

std::vector<std::uint8_t> test_frame() {
  std::vector<std::uint8_t> f(FRAME_LEN);
  std::uint32_t x = 12345;
  for (auto& b : f) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return f;
}

void count_allocations(benchmark::State& state, std::uint64_t allocs0,
                       std::uint64_t bytes0) {
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs/frame"] =
      static_cast<double>(g_allocs.load() - allocs0) / n;
  state.counters["alloc_KB/frame"] =
      static_cast<double>(g_alloc_bytes.load() - bytes0) / n / 1024.0;
}

// Arguments: parity ratio in hundredths, data shards lost per frame.
void BM_FragmentAndReassemble(benchmark::State& state) {
  const float ratio = static_cast<float>(state.range(0)) / 100.0f;
  const auto lost = static_cast<std::size_t>(state.range(1));
  const auto frame = test_frame();
  core::wire::FrameReassembler r;
  std::uint16_t seq = 0;
  bool ok = true;
  const std::uint64_t allocs0 = g_allocs.load(), bytes0 = g_alloc_bytes.load();
  for (auto _ : state) {
    auto dgs =
        core::wire::fragment_frame(false, 0, seq++, 1, 0, 0, frame, ratio);
    std::optional<core::wire::ReassembledFrame> out;
    // Lose the first `lost` data shards.
    for (std::size_t i = lost; i < dgs->size(); ++i) {
      auto o = r.reassemble_datagram(*(*dgs)[i]);
      if (o.frame) {
        out = std::move(o.frame);
        break;
      }
    }
    ok = ok && out && out->data.size() == FRAME_LEN &&
         out->repaired == (lost > 0);
    benchmark::DoNotOptimize(out);
  }
  count_allocations(state, allocs0, bytes0);
  if (!ok) state.SkipWithError("frame did not come back whole");
  state.SetBytesProcessed(state.iterations() * FRAME_LEN);
}

void BM_Reassemble(benchmark::State& state) {
  const float ratio = static_cast<float>(state.range(0)) / 100.0f;
  const auto lost = static_cast<std::size_t>(state.range(1));
  const auto frame = test_frame();
  // One datagram set per sequence number would be too much memory; the
  // header's frame_seq is patched instead.
  auto dgs = core::wire::fragment_frame(false, 0, 0, 1, 0, 0, frame, ratio);
  std::vector<std::vector<std::uint8_t>> bufs;
  for (const auto& d : *dgs) bufs.push_back(*d);
  core::wire::FrameReassembler r;
  std::uint16_t seq = 0;
  const std::uint64_t allocs0 = g_allocs.load(), bytes0 = g_alloc_bytes.load();
  g_copied = 0;
  for (auto _ : state) {
    ++seq;
    for (std::size_t i = lost; i < bufs.size(); ++i) {
      bufs[i][2] = static_cast<std::uint8_t>(seq >> 8);
      bufs[i][3] = static_cast<std::uint8_t>(seq);
      g_count_copies = true;
      auto o = r.reassemble_datagram(bufs[i]);
      g_count_copies = false;
      if (o.frame) {
        benchmark::DoNotOptimize(o.frame->data.data());
        break;
      }
    }
  }
  count_allocations(state, allocs0, bytes0);
  state.counters["copies/frame"] =
      static_cast<double>(g_copied) /
      static_cast<double>(state.iterations() * FRAME_LEN);
  state.SetBytesProcessed(state.iterations() * FRAME_LEN);
}

// The floor: the receive side's two copies, as plain memcpy.
void BM_MemcpyTwice(benchmark::State& state) {
  const auto frame = test_frame();
  std::vector<std::uint8_t> a(FRAME_LEN), b(FRAME_LEN);
  for (auto _ : state) {
    std::memcpy(a.data(), frame.data(), FRAME_LEN);
    benchmark::ClobberMemory();
    std::memcpy(b.data(), a.data(), FRAME_LEN);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * FRAME_LEN);
}

BENCHMARK(BM_MemcpyTwice);
BENCHMARK(BM_FragmentAndReassemble)
    ->ArgNames({"ratio%", "lost"})
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({30, 0})
    ->Args({10, 1})
    ->Args({30, 1});
// The sending side alone.
void BM_Fragment(benchmark::State& state) {
  const float ratio = static_cast<float>(state.range(0)) / 100.0f;
  const auto frame = test_frame();
  std::uint16_t seq = 0;
  const std::uint64_t allocs0 = g_allocs.load(), bytes0 = g_alloc_bytes.load();
  for (auto _ : state) {
    auto dgs =
        core::wire::fragment_frame(false, 0, seq++, 1, 0, 0, frame, ratio);
    benchmark::DoNotOptimize(dgs);
  }
  count_allocations(state, allocs0, bytes0);
  state.SetBytesProcessed(state.iterations() * FRAME_LEN);
}

BENCHMARK(BM_Fragment)->ArgName("ratio%")->Arg(0)->Arg(10)->Arg(30);
BENCHMARK(BM_Reassemble)
    ->ArgNames({"ratio%", "lost"})
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({30, 0})
    ->Args({10, 1});

// One-byte frames, one 17-byte datagram each. Argument: how far each frame
// number lies after the last, 1 (an ordinary stream) or 32,768 (a sender
// that jumps as far as a frame still counts as newer, every datagram).
void BM_SmallDatagrams(benchmark::State& state) {
  const auto step = static_cast<std::uint16_t>(state.range(0));
  auto dgs = core::wire::fragment_frame(false, 0, 0, 1, 0, 0,
                                        std::vector<std::uint8_t>{0x42}, 0);
  std::vector<std::uint8_t> d = *dgs->front();
  core::wire::FrameReassembler r;
  std::uint16_t seq = 0;
  std::size_t lost = 0;
  for (auto _ : state) {
    seq = static_cast<std::uint16_t>(seq + step);
    d[2] = static_cast<std::uint8_t>(seq >> 8);
    d[3] = static_cast<std::uint8_t>(seq);
    auto o = r.reassemble_datagram(d);
    lost += o.lost_frame_seqs.size();
    benchmark::DoNotOptimize(o);
  }
  state.counters["lost/datagram"] =
      static_cast<double>(lost) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_SmallDatagrams)->ArgName("step")->Arg(1)->Arg(32768);

// Keeps each run's CPU time (steadier than wall time on a shared machine) so
// the summary can set it beside the memcpy floor.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median"))
        continue;
      us_[run.run_name.str()] =
          run.GetAdjustedCPUTime() *
          benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
          benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (auto c = run.counters.find("copies/frame"); c != run.counters.end())
        copies_[run.run_name.str()] = c->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void summary() const {
    const auto floor = us_.find("BM_MemcpyTwice");
    if (floor == us_.end()) return;
    std::printf("\n%-45s %10s %10s %12s %13s\n",
                "median CPU time (100 KB frame)", "us/frame", "MB/s",
                "x memcpy*2", "copies/frame");
    for (const auto& [name, us] : us_) {
      if (name.starts_with("BM_SmallDatagrams")) continue;
      std::printf("%-45s %10.2f %10.1f %12.2f", name.c_str(), us,
                  static_cast<double>(FRAME_LEN) / us, us / floor->second);
      if (auto c = copies_.find(name); c != copies_.end())
        std::printf(" %13.2f", c->second);
      std::printf("\n");
    }
    const auto plain = us_.find("BM_SmallDatagrams/step:1");
    const auto jump = us_.find("BM_SmallDatagrams/step:32768");
    if (plain != us_.end() && jump != us_.end())
      std::printf(
          "\n17-byte datagrams, ns each: ordinary %.1f, alternating +32,768 "
          "jumps %.1f, ratio %.2fx\n",
          plain->second * 1e3, jump->second * 1e3,
          jump->second / plain->second);
  }

 private:
  std::map<std::string, double> us_;
  std::map<std::string, double> copies_;
};

}  // namespace

int main(int argc, char** argv) {
  // Each iteration frees about 230 KB at the top of the heap; with glibc's
  // default trim threshold (128 KB) that goes back to the OS and is faulted
  // in again next time, which measures the kernel rather than this code.
  // A process with a live heap does not see that churn.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The machine may be shared: by default report the median of 5 runs.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string agg = "--benchmark_report_aggregates_only=true";
  if (argc == 1) {
    args.push_back(reps.data());
    args.push_back(agg.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
