/*
 * Has a helper program create and delete pairs of network namespaces, and runs test code inside
 * them. The constructor picks the names and records whether the helper succeeded, and the
 * destructor deletes by the same names. Because setns() moves only the calling thread, each run
 * uses a thread of its own and leaves the caller's namespace unchanged.
 */
#include "core/discovery/test_netns.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace core::discovery::testing {
namespace {

int run_helper(std::vector<std::string> args) {
  args.insert(args.begin(), VX_NETNS_HELPER);
  std::vector<char*> argv;
  // The pointers refer into args, so it must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, VX_NETNS_HELPER, nullptr, nullptr, argv.data(),
                  environ) != 0)
    return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A helper killed by a signal counts as -1, like one that couldn't be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool in_test_netns() {
  const char* v = std::getenv("VX_IN_NETNS");
  return v != nullptr && std::string(v) == "1";
}

NetnsPair::NetnsPair(Shape shape) {
  // Keeps names apart within a process as the pid does between processes: pid 1234 gives
  // vxd1234-0a, then vxd1234-1a.
  static std::atomic<int> counter{0};
  const std::string base =
      "vxd" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  a_ = base + "a";
  b_ = base + "b";
  ok_ = run_helper({shape == Shape::Pair ? "pair" : "multihomed", a_, b_}) ==
        0;
}

NetnsPair::~NetnsPair() { run_helper({"del", a_, b_}); }

void NetnsPair::run_in(const std::string& ns, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    // fn must not throw, since an exception leaving a thread's function ends the process.
    if (entered) fn();
  });
  t.join();
  if (!entered) throw std::runtime_error("cannot enter namespace " + ns);
}

}  // namespace core::discovery::testing
