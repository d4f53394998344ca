// main() of vcam_bench: pins the process to one CPU, runs every registered
// benchmark, then prints each file's closing section.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "bench/vcam_bench.h"

namespace vcam_bench {
namespace {

std::vector<void (*)(const Timings&)>& sections() {
  static std::vector<void (*)(const Timings&)> all;
  return all;
}

}  // namespace

bool add_section(void (*print)(const Timings&)) {
  sections().push_back(print);
  return true;
}

double timing(const Timings& timings, const std::string& name) {
  auto it = timings.find(name);
  return it == timings.end() ? 0.0 : it->second;
}

}  // namespace vcam_bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int cpu = bench::pin_to_one_cpu();
  bench::MedianTableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nvcam_bench, pinned to CPU %d (ours and the peer alike)\n",
              cpu);
  for (auto print : vcam_bench::sections()) print(reporter.micros);
  return 0;
}
