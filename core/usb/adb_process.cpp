/*
 * Runs a child program with its stdout on a pipe, collects the output and parses it once the child
 * has exited with code 0. One deadline covers both the reading and the wait after it. An empty
 * status means the child has not been reaped yet; the read loop, wait_child or kill_and_reap then
 * collects it.
 */
#include "core/usb/adb_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/common/timestamp.h"
#include "core/usb/text_scan.h"

extern char** environ;

namespace core::usb {
namespace {

// Waits for the child without blocking past `deadline`; nothing when it is
// still running then.
std::optional<int> wait_child(pid_t pid, Timestamp deadline) {
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // -1 does not read as a normal exit, so the caller ends with an empty list.
    if (r < 0 && errno != EINTR) return -1;
    if (now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
}

// SIGKILL can't be caught or ignored, so the wait here has no time limit.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::vector<AdbDevice> list_adb_devices(const AdbOptions& options) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; dup2 clears the flag on its stdout copy.
  // The parent must also close its own write end, or the read would never see end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const int read_fd = pipe_fds[0];
  const int write_fd = pipe_fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null",
                                   O_WRONLY, 0);
  std::string program = options.program;
  std::string arg1 = "devices";
  std::string arg2 = "-l";
  char* argv[] = {program.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_fd);
  if (spawned != 0) {
    ::close(read_fd);
    return {};
  }

  const Timestamp deadline = now() + options.time_limit;
  std::string output;
  bool eof = false;
  std::optional<int> status;
  char buf[4096];
  // Read until the pipe closes; a grandchild (an adb server) may keep it
  // open, so the child's exit also ends the read once the pipe is drained.
  while (!eof) {
    // Rounding up turns a remainder of 0.4 ms into 1, not into 0, which would end the loop before
    // the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    if (left.count() <= 0) break;
    pollfd p{read_fd, POLLIN, 0};
    // Short slices let the loop notice the child's exit even while another process holds the pipe
    // open.
    const int slice = static_cast<int>(std::min<long>(left.count(), 20));
    const int r = ::poll(&p, 1, slice);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n > 0) {
        // Once the limit is reached room is 0, but reading goes on so that the child doesn't block
        // on a full pipe.
        const std::size_t room =
            options.max_output - std::min(options.max_output, output.size());
        output.append(buf,
                      std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) eof = true;
      continue;
    }
    if (r == 0 && !status) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
    }
    if (r == 0 && status) break;  // exited and nothing more to read
  }
  ::close(read_fd);
  if (!status) status = wait_child(pid, deadline);
  if (!status) {
    kill_and_reap(pid);
    return {};
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return {};
  // Decoding first means the parser, and so each model string, gets valid UTF-8.
  return parse_adb_devices(utf8_lossy(output));
}

}  // namespace core::usb
