// road_bench: the studio's roads in one run, each beside its peers.
//   latency   a 1080p30 clip pushed by vx-phone, through the studio's core
//             and plug-in (single layout, effects off) and vx-camera-host,
//             to a PipeWire camera consumer: p50/p99 from push to arrival,
//             beside the sum of its peers measured in the same run.
//   startup   vantorelix_desktop's first shown frame beside a bare Qt
//             window's first paint on the same X server.
//   road_bench [latency|startup]   (both when none is named)
// Starts receivers, beacons and a camera on PipeWire: run it inside a
// private network namespace, e.g.
//   unshare --net --mount sh -c 'ip link set lo up && build-bench/bench/road_bench'
// It uses the session of scripts/services/pipewire.sh and the Xvfb of
// scripts/services/xvfb.sh when their variables are set, else starts its own.
#include "bench/road_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "app/bridge/process_exit.h"

extern char** environ;

namespace road_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 int out_fd, int err_fd) {
  std::vector<std::string> args = argv, env_text = env;
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env_text) e.push_back(s.data());
  e.push_back(nullptr);
  char** envp = env.empty() ? environ : e.data();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(a[0], a.data(), envp);
    ::_exit(127);
  }
  return pid;
}

// The process group the watchdog ends; 0 until it is ours.
std::atomic<pid_t> g_group{0};

[[noreturn]] void end_group(const char* why) {
  if (why) {
    const std::string text = std::string("road_bench: ") + why + "; ending every child\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  }
  if (const pid_t g = g_group.load(); g > 0) ::kill(-g, SIGKILL);
  ::_exit(3);
}

void on_signal(int) { end_group("stopped by a signal"); }

}  // namespace

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::optional<fs::path>& output) {
  const int fd = output ? ::open(output->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                        : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const pid_t pid = spawn_with(argv, env, fd, fd);
  ::close(fd);
  return pid;
}

pid_t spawn_to_fd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int stdout_fd) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = spawn_with(argv, env, stdout_fd, null_fd);
  ::close(null_fd);
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

int stop(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  if (auto rc = wait_exit(pid, grace)) return *rc;
  ::kill(pid, SIGKILL);
  return wait_exit(pid, 10s).value_or(-1);
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& over) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (over.count(v.substr(0, v.find('='))) == 0) out.push_back(v);
  }
  for (const auto& [name, value] : over)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

void guard_process_group(std::chrono::seconds limit) {
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) {
    std::fprintf(stderr, "road_bench: no process group of its own; the watchdog only ends the bench\n");
  } else {
    g_group = ::getpid();
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    end_group("over its time limit");
  }).detach();
}

fs::path temp_dir(const std::string& tag) {
  std::string t = (fs::temp_directory_path() / ("vx-road-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(t.data()) == nullptr) return {};
  return t;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace road_bench

namespace {

// Only loopback may exist here: the studio broadcasts its beacon.
bool only_loopback() {
  std::ifstream dev("/proc/net/dev");
  std::string line;
  for (int n = 0; std::getline(dev, line);) {
    if (++n <= 2) continue;
    std::string name = line.substr(0, line.find(':'));
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2 || (!only.empty() && only != "latency" && only != "startup")) {
    std::fprintf(stderr, "usage: road_bench [latency|startup]\n");
    return 2;
  }
  if (!only_loopback()) {
    std::fprintf(stderr,
                 "road_bench starts receivers that broadcast; run it in a private network "
                 "namespace (unshare --net --mount, lo up)\n");
    return 1;
  }
  // Start-up and the road each take well under two minutes on a busy
  // machine; five is a hang.
  road_bench::guard_process_group(std::chrono::minutes(5));
  bool ok = true;
  // The start-up half first: the road's core stays loaded in this process
  // with the studio's fixed port.
  if (only.empty() || only == "startup") ok = road_bench::startup_half(5) && ok;
  if (only.empty() || only == "latency") ok = road_bench::latency_half() && ok;
  // The core's threads outlive main.
  app::bridge::end_process_with_core_loaded(ok ? 0 : 1);
}
