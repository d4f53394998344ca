// main() of vcam_bench: pins the process to one CPU, runs every registered
// benchmark, then prints each file's closing section.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <vector>

#include "bench/vcam_bench.h"

namespace vcam_bench {
namespace {

std::vector<void (*)(const Timings&)>& sections() {
  static std::vector<void (*)(const Timings&)> all;
  return all;
}

// Pins the process to the first CPU it may run on; returns that CPU.
int pin_to_one_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
  }
  return -1;
}

// Keeps each run's microseconds per iteration for the sections.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
        continue;
      timings[r.run_name.str()] =
          r.GetAdjustedRealTime() *
          benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
          benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  Timings timings;
};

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
  const int cpu = vcam_bench::pin_to_one_cpu();
  vcam_bench::TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nvcam_bench, pinned to CPU %d (ours and the peer alike)\n",
              cpu);
  for (auto print : vcam_bench::sections()) print(reporter.timings);
  return 0;
}
