// One vx-phone process (VX_PHONE_PATH) with its own per-user folder; its
// output lines are collected as they come. For the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vx_test {

using namespace std::chrono_literals;

// One vx-phone process; its output lines are collected as they come.
class PhoneProcess {
 public:
  PhoneProcess(std::vector<std::string> args, const std::filesystem::path& home) {
    args.insert(args.begin(), VX_PHONE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own per-user folder: the identity protection key lives there.
    std::vector<std::string> env_text = {"LOCALAPPDATA=" + home.string(),
                                         "PATH=/usr/bin:/bin"};
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("ASAN_", 0) == 0 || v.rfind("UBSAN_", 0) == 0 ||
          v.rfind("TSAN_", 0) == 0 || v.rfind("VX_", 0) == 0)
        env_text.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    const int rc = posix_spawn(&pid_, VX_PHONE_PATH, &fa, nullptr, argv.data(),
                               envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~PhoneProcess() {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      (void)wait_exit();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }

  // Waits for a line starting with `prefix`; returns it. The default wait
  // is reached only when the line never comes (a phone that exits ends it
  // at once); a sanitizer build of the phone starting on a loaded machine
  // can take over ten seconds to say anything.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      return ended_;
    });
    return found;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string transcript() {
    std::string t;
    for (const auto& l : lines()) t += l + "\n";
    return t;
  }

  void signal(int sig) { kill(pid_, sig); }

  // Waits for the process's end; returns its exit code, or 128 + signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s) {
    if (exit_status_) return exit_status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status)
                                         : 128 + WTERMSIG(status);
        return exit_status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, nl));
        }
        cv_.notify_all();
        pending.erase(0, nl + 1);
      }
    }
    close(fd);
    {
      std::lock_guard lock(mu_);
      if (!pending.empty()) lines_.push_back(pending);
      ended_ = true;
    }
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// vx-phone pairing by `qr` as `name`, with its own folder `home`, streaming
// `clip` at 15 fps over and over.
inline std::unique_ptr<PhoneProcess> pair_and_stream(const std::string& qr,
                                                     const std::string& name,
                                                     const std::filesystem::path& clip,
                                                     const std::filesystem::path& home) {
  return std::make_unique<PhoneProcess>(
      std::vector<std::string>{"pair", qr, "--name", name, "--storage", home.string(), "--video",
                               clip.string(), "--fps", "15", "--loop"},
      home);
}

}  // namespace vx_test
