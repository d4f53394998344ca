// Encode and worst-case decode of media-sized shards: our erasure codec beside
// ISA-L on the same geometry in the same run. ISA-L uses its own Cauchy
// matrix; only the speed is compared. Prints a table of MB/s (data bytes per
// second) and the ratio ours / ISA-L after the runs.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/fec/gf256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using core::fec::FecCodec;

constexpr std::size_t SHARD = 1120;

struct Geometry {
  std::size_t data;
  std::size_t parity;
  std::string name() const {
    return std::to_string(data) + "+" + std::to_string(parity);
  }
};
const Geometry GEOMETRIES[] = {{10, 2}, {50, 10}, {200, 54}};

// One geometry's shards and its worst loss: as many data shards lost as
// there is parity, spread over the frame.
struct Workload {
  Geometry g;
  std::vector<Bytes> data;
  std::vector<std::size_t> lost;  // data shard indices, ascending
  std::vector<std::size_t> used;  // the slots a decode reads, ascending

  explicit Workload(Geometry geometry) : g(geometry) {
    std::mt19937 rng(static_cast<unsigned>(g.data * 1000 + g.parity));
    data.assign(g.data, Bytes(SHARD));
    for (auto& s : data)
      for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    std::vector<std::size_t> order(g.data);
    for (std::size_t i = 0; i < g.data; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    lost.assign(order.begin(), order.begin() + std::min(g.data, g.parity));
    std::sort(lost.begin(), lost.end());
    for (std::size_t i = 0; i < g.data + g.parity && used.size() < g.data; ++i)
      if (!std::binary_search(lost.begin(), lost.end(), i)) used.push_back(i);
  }
  double megabytes() const { return double(g.data * SHARD) / 1e6; }
};

// Shards one after another from a cache-line boundary, or from `skew` bytes
// past one: the receiver keeps a frame's data shards one after another, 4
// bytes (the length prefix it keeps apart) before a multiple of the shard
// size from a buffer's start, so that its shards start 12, 28, 44 or 60
// bytes into a cache line. Every side's shards are laid out alike, so that
// both meet the same loads: buffers allocated one by one fall wherever the
// allocator puts them, which changes with the order the benchmarks run in
// and moved the ratios by a tenth and more.
class Shards {
 public:
  explicit Shards(std::size_t n, std::size_t skew = 0)
      : n_(n),
        skew_(skew),
        mem_(static_cast<std::uint8_t*>(
                 std::aligned_alloc(64, (skew + n * SHARD + 63) / 64 * 64)),
             &std::free) {
    std::fill_n(at(0), n * SHARD, std::uint8_t{0});
  }
  explicit Shards(const std::vector<Bytes>& from, std::size_t skew = 0)
      : Shards(from.size(), skew) {
    for (std::size_t i = 0; i < n_; ++i)
      std::copy(from[i].begin(), from[i].end(), at(i));
  }
  std::size_t size() const { return n_; }
  std::uint8_t* at(std::size_t i) { return mem_.get() + skew_ + i * SHARD; }
  std::span<std::uint8_t> span(std::size_t i) { return {at(i), SHARD}; }
  // Shard i zeroed, as a lost one is before it is rebuilt.
  std::span<std::uint8_t> cleared(std::size_t i) {
    std::fill_n(at(i), SHARD, std::uint8_t{0});
    return span(i);
  }
  bool equals(std::size_t i, const Bytes& b) {
    return std::equal(b.begin(), b.end(), at(i));
  }
  std::vector<std::uint8_t*> pointers() {
    std::vector<std::uint8_t*> p;
    for (std::size_t i = 0; i < n_; ++i) p.push_back(at(i));
    return p;
  }
  std::vector<std::span<std::uint8_t>> spans() {
    std::vector<std::span<std::uint8_t>> v;
    for (std::size_t i = 0; i < n_; ++i) v.push_back(span(i));
    return v;
  }

 private:
  std::size_t n_;
  std::size_t skew_;
  std::unique_ptr<std::uint8_t, decltype(&std::free)> mem_;
};

void set_rate(benchmark::State& state, const Workload& w) {
  state.counters["MB/s"] = benchmark::Counter(
      w.megabytes(), benchmark::Counter::kIsIterationInvariantRate);
}

// --- ours

void ours_encode(benchmark::State& state, const Workload& w) {
  const FecCodec codec = *FecCodec::create(w.g.data, w.g.parity);
  Shards data(w.data);
  const auto data_spans = data.spans();
  const std::vector<std::span<const std::uint8_t>> in(data_spans.begin(),
                                                      data_spans.end());
  Shards parity(w.g.parity);
  const auto out = parity.spans();
  for (auto _ : state) {
    if (!codec.encode(in, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(parity.at(0));
    benchmark::ClobberMemory();
  }
  set_rate(state, w);
}

// The frame as received: data shards, then parity, in one layout.
Shards full_frame(const Workload& w, std::size_t skew) {
  const FecCodec codec = *FecCodec::create(w.g.data, w.g.parity);
  const std::vector<std::span<const std::uint8_t>> in(w.data.begin(),
                                                      w.data.end());
  std::vector<Bytes> all = w.data;
  auto parity = codec.encode(in);
  for (auto& p : *parity) all.push_back(std::move(p));
  return Shards(all, skew);
}

// `cold`: a fresh codec per frame, so the decoding matrix is built each time.
// Rebuilds the lost shards into their own places in the frame, as the
// receiver does and as the ISA-L side does: outputs allocated apart fell at
// distances from the inputs that changed with the heap, and some of those
// distances cost the loads a third of their speed.
void ours_decode(benchmark::State& state, const Workload& w, bool cold,
                 core::fec::GfKernel kernel, std::size_t skew) {
  const FecCodec warm = *FecCodec::create(w.g.data, w.g.parity, kernel);
  Shards full = full_frame(w, skew);
  std::vector<std::optional<std::span<const std::uint8_t>>> slots;
  for (std::size_t i = 0; i < full.size(); ++i) slots.emplace_back(full.span(i));
  std::vector<std::span<std::uint8_t>> out;
  for (std::size_t i : w.lost) {
    slots[i].reset();
    out.push_back(full.cleared(i));
  }
  for (auto _ : state) {
    const bool ok = cold ? FecCodec::create(w.g.data, w.g.parity, kernel)
                               ->reconstruct(slots, out)
                               .has_value()
                         : warm.reconstruct(slots, out).has_value();
    if (!ok) state.SkipWithError("reconstruct failed");
    benchmark::ClobberMemory();
  }
  for (std::size_t i : w.lost)
    if (!full.equals(i, w.data[i])) state.SkipWithError("rebuilt shard differs");
  set_rate(state, w);
}

// --- ISA-L

struct IsalCode {
  int k, m;
  std::vector<std::uint8_t> matrix;  // m x k, identity on top
  explicit IsalCode(const Geometry& g)
      : k(int(g.data)), m(int(g.data + g.parity)), matrix(std::size_t(m) * k) {
    gf_gen_cauchy1_matrix(matrix.data(), m, k);
  }
};

// ISA-L's AVX-512 code leaves the upper halves of the vector registers in
// use, which on Intel slows legacy-SSE code run after it (ours clears them
// itself): each ISA-L row starts from clear ones, so that no row's speed
// depends on the rows before it.
__attribute__((target("avx"))) void zero_upper_halves() { _mm256_zeroupper(); }
void start_clear() {
  if (__builtin_cpu_supports("avx")) zero_upper_halves();
}

void isal_encode(benchmark::State& state, const Workload& w) {
  start_clear();
  IsalCode code(w.g);
  const int p = code.m - code.k;
  std::vector<std::uint8_t> tables(32u * code.k * p);
  ec_init_tables(code.k, p, code.matrix.data() + code.k * code.k,
                 tables.data());
  Shards data(w.data);
  Shards parity(w.g.parity);
  std::vector<std::uint8_t*> in = data.pointers(), out = parity.pointers();
  for (auto _ : state) {
    ec_encode_data(int(SHARD), code.k, p, tables.data(), in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, w);
}

// Tables for rebuilding `w.lost` from `w.used`, the way an ISA-L receiver
// builds them: invert the rows read, keep the rows of the lost shards.
std::vector<std::uint8_t> isal_decode_tables(const IsalCode& code,
                                             const Workload& w) {
  const int k = code.k;
  std::vector<std::uint8_t> rows(std::size_t(k) * k), inv(rows.size());
  for (int r = 0; r < k; ++r)
    std::copy_n(code.matrix.data() + w.used[r] * k, k, rows.data() + r * k);
  if (gf_invert_matrix(rows.data(), inv.data(), k) != 0) return {};
  std::vector<std::uint8_t> decode(w.lost.size() * k);
  for (std::size_t t = 0; t < w.lost.size(); ++t)
    std::copy_n(inv.data() + w.lost[t] * k, k, decode.data() + t * k);
  std::vector<std::uint8_t> tables(32u * k * w.lost.size());
  ec_init_tables(k, int(w.lost.size()), decode.data(), tables.data());
  return tables;
}

using IsalKernel = void (*)(int, int, int, unsigned char*, unsigned char**,
                            unsigned char**);

void isal_decode(benchmark::State& state, const Workload& w, bool cold,
                 IsalKernel fn, std::size_t skew) {
  // The shards ISA-L's own code would send.
  IsalCode code(w.g);
  const int p = code.m - code.k;
  std::vector<std::uint8_t> enc(32u * code.k * p);
  ec_init_tables(code.k, p, code.matrix.data() + code.k * code.k, enc.data());
  std::vector<Bytes> all = w.data;
  all.resize(w.g.data + w.g.parity, Bytes(SHARD));
  Shards shards(all, skew);
  std::vector<std::uint8_t*> in, out;
  for (std::size_t i = 0; i < w.g.data; ++i) in.push_back(shards.at(i));
  for (std::size_t i = w.g.data; i < shards.size(); ++i)
    out.push_back(shards.at(i));
  ec_encode_data(int(SHARD), code.k, p, enc.data(), in.data(), out.data());

  std::vector<std::uint8_t*> src, dst;
  for (std::size_t s : w.used) src.push_back(shards.at(s));
  for (std::size_t i : w.lost) dst.push_back(shards.cleared(i).data());
  std::vector<std::uint8_t> tables = isal_decode_tables(code, w);
  start_clear();
  for (auto _ : state) {
    if (cold) {
      IsalCode fresh(w.g);
      tables = isal_decode_tables(fresh, w);
    }
    fn(int(SHARD), code.k, int(w.lost.size()), tables.data(), src.data(),
       dst.data());
    benchmark::ClobberMemory();
  }
  for (std::size_t i : w.lost)
    if (!shards.equals(i, w.data[i]))
      state.SkipWithError("ISA-L rebuilt shard differs");
  set_rate(state, w);
}

// --- one instruction set each, ours beside ISA-L's kernel for it

// Exported by libisal but left out of its header.
extern "C" void ec_encode_data_avx512(int len, int k, int rows,
                                      unsigned char* gftbls,
                                      unsigned char** data,
                                      unsigned char** coding);

struct KernelPair {
  const char* name;
  core::fec::GfKernel ours;
  IsalKernel isal;
};
// ISA-L 2.30 has no GFNI code: the GFNI kernels meet its best one, which
// ec_encode_data picks for this CPU.
const KernelPair KERNELS[] = {
    {"sse", core::fec::GfKernel::Ssse3, ec_encode_data_sse},
    {"avx2", core::fec::GfKernel::Avx2, ec_encode_data_avx2},
    {"avx512", core::fec::GfKernel::Avx512, ec_encode_data_avx512},
    {"gfni-avx2", core::fec::GfKernel::GfniAvx2, ec_encode_data},
    {"gfni-avx512", core::fec::GfKernel::GfniAvx512, ec_encode_data},
};

void ours_kernel(benchmark::State& state, const Workload& w,
                 core::fec::GfKernel kernel) {
  std::vector<std::uint8_t> m(w.g.parity * w.g.data);
  for (std::size_t j = 0; j < w.g.parity; ++j)
    for (std::size_t k = 0; k < w.g.data; ++k)
      m[j * w.g.data + k] =
          core::fec::gf_inv(static_cast<std::uint8_t>((w.g.data + j) ^ k));
  // Laid out once where they fit in what GfRows keeps (not at 200+54), as
  // the encoder keeps its matrix and ISA-L its tables.
  const core::fec::GfRows rows(kernel, m, w.g.data, w.g.parity);
  Shards data(w.data);
  Shards parity(w.g.parity);
  const auto pointers = data.pointers();
  const std::vector<const std::uint8_t*> in(pointers.begin(), pointers.end());
  const std::vector<std::uint8_t*> out = parity.pointers();
  for (auto _ : state) {
    core::fec::gf_dot_rows(rows, in.data(), out.data(), SHARD);
    benchmark::ClobberMemory();
  }
  set_rate(state, w);
}

void isal_kernel(benchmark::State& state, const Workload& w, IsalKernel fn) {
  start_clear();
  IsalCode code(w.g);
  const int p = code.m - code.k;
  std::vector<std::uint8_t> tables(32u * code.k * p);
  ec_init_tables(code.k, p, code.matrix.data() + code.k * code.k,
                 tables.data());
  Shards data(w.data);
  Shards parity(w.g.parity);
  std::vector<std::uint8_t*> in = data.pointers(), out = parity.pointers();
  for (auto _ : state) {
    fn(int(SHARD), code.k, p, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, w);
}

// Keeps each row's MB/s for the closing table: with repetitions
// (--benchmark_repetitions=N, best with
// --benchmark_enable_random_interleaving=true), its best one, which on a
// shared machine is the one least disturbed by the others.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) continue;
      auto it = r.counters.find("MB/s");
      if (r.error_occurred || it == r.counters.end()) continue;
      double& best = rates[r.benchmark_name()];
      best = std::max(best, it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

const char* kernel_name(core::fec::GfKernel k) {
  switch (k) {
    case core::fec::GfKernel::Scalar:
      return "scalar";
    case core::fec::GfKernel::Ssse3:
      return "ssse3";
    case core::fec::GfKernel::Avx2:
      return "avx2";
    case core::fec::GfKernel::Avx512:
      return "avx512";
    case core::fec::GfKernel::GfniAvx2:
      return "gfni-avx2";
    case core::fec::GfKernel::GfniAvx512:
      return "gfni-avx512";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  // Each side's best of ten runs of a tenth of a second unless told
  // otherwise: on a shared machine a neighbour's burst slows the runs it
  // lasts through, and short runs leave more of them outside it.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=10";
  std::string min_time = "--benchmark_min_time=0.1";
  const auto given = [&](std::string_view flag) {
    return std::any_of(args.begin() + 1, args.end(),
                       [flag](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_min_time")) args.push_back(min_time.data());
  int n_args = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n_args, args.data());
  static std::vector<Workload> workloads;
  for (const Geometry& g : GEOMETRIES) workloads.emplace_back(g);
  // ISA-L's kernels run only where the CPU has their instructions, as ours.
  // These run first, though since both sides start their SSE rows from clear
  // upper halves the order no longer moves them
  // (--benchmark_enable_random_interleaving=true).
  const auto& available = core::fec::gf_available_kernels();
  std::vector<std::string> ops;
  std::vector<std::string> paths;  // "decode-<kernel>" rows, 10+2 only
  for (const KernelPair& kp : KERNELS) {
    if (std::find(available.begin(), available.end(), kp.ours) ==
        available.end())
      continue;
    const std::string op = std::string("kernel-") + kp.name;
    ops.push_back(op);
    for (const Workload& w : workloads) {
      const std::string base = op + "/" + w.g.name();
      benchmark::RegisterBenchmark((base + "/ours").c_str(), ours_kernel, w,
                                   kp.ours);
      benchmark::RegisterBenchmark((base + "/isal").c_str(), isal_kernel, w,
                                   kp.isal);
    }
    const Workload& small = workloads.front();
    const std::string path = std::string("decode-") + kp.name;
    paths.push_back(path);
    const std::string base = path + "/" + small.g.name();
    benchmark::RegisterBenchmark((base + "/ours").c_str(), ours_decode, small,
                                 false, kp.ours, 0);
    benchmark::RegisterBenchmark((base + "/isal").c_str(), isal_decode, small,
                                 false, kp.isal, 0);
  }
  const auto best = core::fec::gf_best_kernel();
  for (const Workload& w : workloads) {
    const std::string n = w.g.name();
    benchmark::RegisterBenchmark(("encode/" + n + "/ours").c_str(), ours_encode,
                                 w);
    benchmark::RegisterBenchmark(("encode/" + n + "/isal").c_str(), isal_encode,
                                 w);
    benchmark::RegisterBenchmark(("decode/" + n + "/ours").c_str(), ours_decode,
                                 w, false, best, 0);
    benchmark::RegisterBenchmark(("decode/" + n + "/isal").c_str(), isal_decode,
                                 w, false, ec_encode_data, 0);
    // The shards where the receiver's lie in a cache line.
    benchmark::RegisterBenchmark(("decode-receiver/" + n + "/ours").c_str(),
                                 ours_decode, w, false, best, 60);
    benchmark::RegisterBenchmark(("decode-receiver/" + n + "/isal").c_str(),
                                 isal_decode, w, false, ec_encode_data, 60);
    benchmark::RegisterBenchmark(("decode-cold/" + n + "/ours").c_str(),
                                 ours_decode, w, true, best, 0);
    benchmark::RegisterBenchmark(("decode-cold/" + n + "/isal").c_str(),
                                 isal_decode, w, true, ec_encode_data, 0);
  }
  ops.insert(ops.begin(), {"encode", "decode", "decode-receiver", "decode-cold"});
  ops.insert(ops.end(), paths.begin(), paths.end());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\nErasure code, %zu-byte shards, MB/s of data shards, each side's best "
      "run (ours: %s kernel; ISA-L: its best, ec_encode_data, unless a row "
      "names one)\n"
      "decode: all parity rebuilds lost data shards, decoding matrix reused, "
      "shards from a cache line's start; decode-receiver: the same with the "
      "shards 60 bytes into one, as the receiver's lie; "
      "decode-cold: built for every frame\n"
      "kernel-*: the encode product alone on one instruction set each; "
      "decode-*: the whole warm decode on one\n"
      "floors: encode and decode 2x at every geometry, decode-* 1x, "
      "kernel-sse 1x past 10+2\n",
      SHARD, kernel_name(best));
  std::printf("%-19s %-9s %12s %12s %8s %6s\n", "operation", "geometry", "ours",
              "ISA-L", "ratio", "floor");
  for (const std::string& op : ops) {
    const bool floored = op == "encode" || op == "decode";
    const bool path = std::find(paths.begin(), paths.end(), op) != paths.end();
    for (const Workload& w : workloads) {
      // SSE beside SSE where many sources make the product long.
      const bool sse = op == "kernel-sse" && w.g.data > 10;
      const std::string base = op + "/" + w.g.name();
      auto ours = reporter.rates.find(base + "/ours");
      auto isal = reporter.rates.find(base + "/isal");
      if (ours == reporter.rates.end() || isal == reporter.rates.end())
        continue;
      const double ratio = ours->second / isal->second;
      const double floor = floored ? 2.0 : (path || sse) ? 1.0 : 0.0;
      std::printf("%-19s %-9s %12.0f %12.0f %7.2fx %6s\n", op.c_str(),
                  w.g.name().c_str(), ours->second, isal->second, ratio,
                  floor == 0.0     ? ""
                  : ratio >= floor ? "met"
                                   : "MISSED");
    }
  }
  return 0;
}
