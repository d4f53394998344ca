// The road bench's shared pieces: children that die with the bench (a
// death signal, and a watchdog that ends the bench's whole process group
// when a run overstays), bounded waits for them, percentiles and folders.
// Both halves start their children from the main thread only: the death
// signal follows the thread that forked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace road_bench {

// Starts `argv` with `env` ("NAME=value" texts; empty: this process's), its
// standard input from /dev/null and its output (both streams) appended to
// `output` (none: /dev/null). Ends with SIGKILL when the bench ends. Returns
// the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::optional<std::filesystem::path>& output);
// The same with its standard output on `stdout_fd` (stderr to /dev/null).
pid_t spawn_to_fd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int stdout_fd);

// Waits up to `timeout` for `pid` to end; its exit code, or 128 + signal;
// nullopt while it still runs.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);
// SIGTERM, up to `grace` to end, then SIGKILL; always reaped.
int stop(pid_t pid, std::chrono::milliseconds grace);

// This process's environment with `over` set (an empty value removes the
// variable).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& over);

// Makes the bench the leader of a process group of its own and starts a
// watchdog: after `limit`, or at SIGINT/SIGTERM, every process in the group
// (daemons the session scripts left behind among them) is killed.
void guard_process_group(std::chrono::seconds limit);

// A new folder /tmp/vx-road-<tag>-XXXXXX.
std::filesystem::path temp_dir(const std::string& tag);

// The value at fraction `p` of the sorted values (nearest rank); 0 for none.
double percentile(std::vector<double> v, double p);
double median(std::vector<double> v);

// The two halves; each prints its figures and returns whether it measured.
bool startup_half(int rounds);
bool latency_half();

}  // namespace road_bench
