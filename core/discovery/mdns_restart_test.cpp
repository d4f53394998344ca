// Restarts the test namespace's avahi-daemon (the one scripts/services/
// avahi.sh started, found by the pid file it keeps) under a registration.
// Runs alone: the other mDNS tests share that daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/discovery/mdns.h"
#include "core/discovery/mdns_test_support.h"
#include "core/discovery/test_netns.h"

extern char** environ;

namespace core::discovery {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

pid_t read_pid(const std::string& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Gone, or a zombie its parent (the test script) has yet to reap.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         line[close + 2] == 'Z';
}

// Stops the daemon of `pidfile` and starts a new one with `conf` in the
// background; records the new daemon's pid in `pidfile`.
::testing::AssertionResult restart_daemon(const std::string& pidfile,
                                          const std::string& conf) {
  const pid_t old = read_pid(pidfile);
  if (old <= 0) return ::testing::AssertionFailure() << "no pid in " << pidfile;
  if (::kill(old, SIGTERM) != 0)
    return ::testing::AssertionFailure() << "cannot stop avahi-daemon " << old;
  for (int i = 0; i < 100 && !has_ended(old); ++i)
    std::this_thread::sleep_for(50ms);
  if (!has_ended(old))
    return ::testing::AssertionFailure() << "avahi-daemon " << old << " lives on";

  std::vector<std::string> args = {"avahi-daemon", "-f", conf, "--daemonize",
                                   "--no-chroot", "--no-drop-root",
                                   "--no-rlimits", "--no-proc-title"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t starter = 0;
  if (posix_spawnp(&starter, "avahi-daemon", nullptr, nullptr, argv.data(),
                   environ) != 0)
    return ::testing::AssertionFailure() << "cannot start avahi-daemon";
  int status = 0;
  // The starting process ends once the daemon it forked is up.
  if (waitpid(starter, &status, 0) != starter || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return ::testing::AssertionFailure() << "avahi-daemon did not start";
  const pid_t now = read_pid("/run/avahi-daemon/pid");
  if (now <= 0)
    return ::testing::AssertionFailure() << "the new daemon left no pid file";
  std::ofstream(pidfile) << now << "\n";
  return ::testing::AssertionSuccess();
}

TEST(MdnsRestartTest, ServiceIsPublishedAgainWhenTheDaemonComesBack) {
  VX_REQUIRE_NETNS();
  const std::string pidfile = env("VX_AVAHI_PIDFILE");
  const std::string conf = env("VX_AVAHI_CONF");
  ASSERT_TRUE(env("VX_AVAHI_RUNNING") == "1" && !pidfile.empty() &&
              !conf.empty())
      << "needs the avahi-daemon of scripts/services/avahi.sh";

  const std::string id = "restart" + std::to_string(getpid());
  auto reg = register_mdns({id, "Restart", "", {}, 1400});
  ASSERT_TRUE(reg) << to_text(reg.error());
  const auto found = [](const std::optional<DiscoveredPeer>& p) {
    return p.has_value();
  };
  ASSERT_TRUE(testing::browse_until(id, found)) << "not published at first";

  ASSERT_TRUE(restart_daemon(pidfile, conf));
  // A browse needs the daemon too; it answers once it has claimed its name.
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    up = browse_mdns(100ms).has_value();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "the restarted daemon does not answer";
  auto again = testing::browse_until(id, found);
  ASSERT_TRUE(again) << "not published again after the restart";
  EXPECT_EQ(again->addresses.at(0).port, 1400);
  unregister_mdns(std::move(*reg));
}

}  // namespace
}  // namespace core::discovery
