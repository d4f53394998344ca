// The studio (vantorelix_desktop) and the other programs of a road as child
// processes with environments of their own, and a sandbox of per-test
// folders and names for a studio: LOCALAPPDATA, ProgramData, the registry
// hives, XDG_RUNTIME_DIR (where the instance lock lives) and the frame
// ring's name. For the runner's tests and the end-to-end roads.
#pragma once

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm/ring_path.h"

extern char** environ;

namespace vx_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This process's environment with `over` set (an empty value removes the
// variable) as "NAME=value" texts.
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::string>& over) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    if (over.count(name) == 0) out.push_back(v);
  }
  for (const auto& [name, value] : over)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// A child process; its standard output and error are the test's unless
// `output` names a file for both. Killed (SIGKILL) when still running at
// destruction.
class Program {
 public:
  Program(std::vector<std::string> argv, const std::vector<std::string>& env,
          const std::optional<fs::path>& output = std::nullopt) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY,
                                     0);
    if (output) {
      posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, output->c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    }
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (running()) {
      signal(SIGKILL);
      (void)wait_exit(10s);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    poll();
    return !status_;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }

  // The exit code, or 128 + signal; nullopt when it still runs at the
  // deadline. `between` runs between the looks (a test's event loop).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout,
                               const std::function<void()>& between = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !status_) {
      poll();
      if (status_) break;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      if (between) between();
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  void poll() {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_)
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until `done` holds, running `between` (a test's event loop) while
// it waits.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout,
                     const std::function<void()>& between = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (between) between();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A studio's own folders and names under /tmp/vx-<tag>-XXXXXX, removed with
// its named ring at the end.
class DesktopSandbox {
 public:
  explicit DesktopSandbox(const std::string& tag) {
    static std::atomic<int> counter{0};
    std::string t =
        (fs::temp_directory_path() / ("vx-" + tag + "-XXXXXX")).string();
    if (::mkdtemp(t.data()) != nullptr) root_ = t;
    ring_name_ = "/vx-ring-" + tag + "." + std::to_string(::getpid()) + "." +
                 std::to_string(counter++);
    std::error_code ec;
    for (const char* d :
         {"local/Vantorelix", "programdata", "hives/machine", "hives/user"})
      fs::create_directories(root_ / d, ec);
    ::mkdir(runtime_dir().c_str(), 0700);
    // No update check against the maker's host from a test.
    std::ofstream(root_ / "local" / "Vantorelix" / "update_prefs.json")
        << R"({"autoCheck":false})";
  }
  DesktopSandbox(const DesktopSandbox&) = delete;
  DesktopSandbox& operator=(const DesktopSandbox&) = delete;
  ~DesktopSandbox() {
    ::shm_unlink(ring_name_.c_str());
    ::sem_unlink(platform::shm::RingEventName(ring_name_).c_str());
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  bool made() const { return !root_.empty(); }
  const fs::path& root() const { return root_; }
  fs::path runtime_dir() const { return root_ / "run"; }
  fs::path instance_folder() const { return runtime_dir() / "Vantorelix"; }
  fs::path local_app_data() const { return root_ / "local"; }
  const std::string& ring_name() const { return ring_name_; }

  // The variables a studio of this sandbox runs with. The Qt platform is
  // the off-screen one unless a test sets another.
  std::map<std::string, std::string> variables() const {
    return {{"LOCALAPPDATA", local_app_data().string()},
            {"ProgramData", (root_ / "programdata").string()},
            {"VX_REGISTRY_MACHINE_DIR", (root_ / "hives" / "machine").string()},
            {"VX_REGISTRY_USER_DIR", (root_ / "hives" / "user").string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()},
            {platform::shm::RING_NAME_VARIABLE, ring_name_},
            {"QT_QPA_PLATFORM", "offscreen"}};
  }
  // Sets them in this process, for a studio run in-process and the
  // children it starts.
  void apply() const {
    for (const auto& [name, value] : variables())
      ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  fs::path root_;
  std::string ring_name_;
};

}  // namespace vx_test
