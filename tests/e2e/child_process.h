// A child process with pipes to its standard input and output, for the
// end-to-end tests that run the project's programs: lines and exact byte
// counts read with a deadline, stopped by its pid at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vx_test {

class ChildProcess {
 public:
  // Starts `argv` with pipes on its stdin and stdout (stderr is shared).
  explicit ChildProcess(std::vector<std::string> argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  bool started() const { return pid_ > 0; }

  bool Send(const std::string& line) {
    std::string l = line + "\n";
    return ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads exactly `n` bytes, or fails at the deadline or at end of output.
  bool ReadExact(std::uint8_t* dst, std::size_t n,
                 std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (n) {
      if (!buffered_.empty()) {
        std::size_t take = std::min(n, buffered_.size());
        std::memcpy(dst, buffered_.data(), take);
        buffered_.erase(0, take);
        dst += take;
        n -= take;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t got = ::read(out_, dst, n);
      if (got <= 0) return false;
      dst += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    std::uint8_t c = 0;
    while (ReadExact(&c, 1, timeout)) {
      if (c == '\n') return line;
      line.push_back(static_cast<char>(c));
    }
    return std::nullopt;
  }

  // Asks the child to stop (SIGTERM), then waits; returns its exit status,
  // or -1 when it was killed by a signal other than SIGTERM.
  int Stop() {
    if (pid_ <= 0) return status_;
    CloseInput();
    // A child blocked writing to us gets EPIPE instead of waiting forever.
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    status_ = WIFEXITED(st)                                  ? WEXITSTATUS(st)
              : (WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) ? 0
                                                             : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int status_ = -1;
  std::string buffered_;
};

}  // namespace vx_test
