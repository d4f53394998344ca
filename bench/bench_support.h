// Shared by the benches that print a closing table of ratios: pinning the
// process to one CPU, so a row and its peer run on the same core, and a
// reporter that keeps each run's time for that table.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

// Pins the process to the first CPU it may run on (as `taskset -c CPU`
// would); returns that CPU, or -1 when it cannot.
inline int pin_to_one_cpu() {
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

// Prints like the console reporter and keeps each run's microseconds per
// iteration by run name: the median when the runs are repeated.
class MedianTableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
        continue;
      micros[r.run_name.str()] =
          r.GetAdjustedRealTime() *
          benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
          benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> micros;
};

}  // namespace bench
