// The virtual camera bench (vcam_bench) is one program built from several
// files (bench/vcam.cmake lists them): each registers its Google Benchmark
// runs as usual and may add a closing section, printed after every run from
// the runs' timings. The process pins itself to one CPU first (as
// `taskset -c CPU` would), so each row and its peer share that CPU.
#pragma once

#include <map>
#include <string>

namespace vcam_bench {

// Microseconds per iteration by run name (the median when runs repeat).
using Timings = std::map<std::string, double>;

// Adds a closing section; call from a static initialiser. Sections print
// after every run, in the order they were added.
bool add_section(void (*print)(const Timings& timings));

// Returns the timing of the run `name`, or 0 when it did not run.
double timing(const Timings& timings, const std::string& name);

}  // namespace vcam_bench
