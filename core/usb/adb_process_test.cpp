/*
 * Runs list_adb_devices against real child processes. The fixture puts the directory of a fake adb
 * first on PATH, and run() sets the environment variable that selects its mode; the child sees
 * both because the spawn passes on environ. Elapsed time is measured around the calls that concern
 * hanging or lingering processes.
 */
#include "core/usb/adb_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/common/timestamp.h"

namespace core::usb {
namespace {

using namespace std::chrono_literals;

// Puts the fake adb of testdata/ first on PATH for one test.
class AdbProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // The old entries stay behind the new one, so other programs can still be found; TearDown
    // restores the saved value.
    setenv("PATH", (std::string(VX_FAKE_ADB_DIR) + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VX_FAKE_ADB_MODE");
  }
  static std::vector<AdbDevice> run(const char* mode, AdbOptions o = {}) {
    setenv("VX_FAKE_ADB_MODE", mode, 1);
    return list_adb_devices(o);
  }
  std::string old_path_;
};

TEST_F(AdbProcessTest, ReadsDevicesFromTheProgramOnPath) {
  EXPECT_EQ(run("normal"),
            (std::vector<AdbDevice>{{"emulator-5554", "Tablet A7 Lite"},
                                    {"192.168.1.9:5555", ""}}));
  EXPECT_EQ(run("badserial"),
            (std::vector<AdbDevice>{{"ok.serial_1:2", std::nullopt}}));
  // Bytes that aren't UTF-8 come out as U+FFFD, which is EF BF BD. The blank stands for an
  // underscore, since a token can't contain white space.
  EXPECT_EQ(run("nonutf8"),
            (std::vector<AdbDevice>{{"S1", "Caf\xEF\xBF\xBD \xEF\xBF\xBD"}}));
}

TEST_F(AdbProcessTest, FailuresGiveAnEmptyList) {
  EXPECT_TRUE(run("fail").empty());
  AdbOptions missing;
  missing.program = "vx-no-such-adb-program";
  EXPECT_TRUE(list_adb_devices(missing).empty());
}

TEST_F(AdbProcessTest, ArgumentsAreNotInterpretedByAShell) {
  // A shell would run the part after ';'.
  AdbOptions o;
  // The whole string is taken as one program path. It contains a slash, so PATH isn't searched,
  // and the spawn fails.
  o.program = "adb; touch /tmp/vx-adb-injected";
  // A file left by an earlier run would make the last check fail.
  std::remove("/tmp/vx-adb-injected");
  EXPECT_TRUE(list_adb_devices(o).empty());
  EXPECT_NE(access("/tmp/vx-adb-injected", F_OK), 0);
}

TEST_F(AdbProcessTest, HungAdbIsKilledAndReapedAtTheTimeLimit) {
  char tmpl[] = "/tmp/vx-adb-pid-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("VX_FAKE_ADB_PIDFILE", tmpl, 1);
  AdbOptions o;
  o.time_limit = 300ms;
  const Timestamp t0 = now();
  auto devices = run("sleep", o);
  const auto took = now() - t0;
  EXPECT_TRUE(devices.empty());
  // The lower bound holds because neither the read loop nor wait_child gives up on a running child
  // before the deadline.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  pid_t pid = 0;
  std::ifstream(tmpl) >> pid;
  std::remove(tmpl);
  ASSERT_GT(pid, 0);
  // Reaped: not even a zombie is left.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(AdbProcessTest, ServerKeepingStdoutOpenDoesNotDelayTheResult) {
  const Timestamp t0 = now();
  // End of file doesn't come while the server child holds the pipe. The read loop ends instead at
  // an idle 20 ms poll slice after which the direct child is found to have exited.
  auto devices = run("daemon");
  EXPECT_LT(now() - t0, 2s);  // its server child sleeps 5 s
  EXPECT_EQ(devices, (std::vector<AdbDevice>{{"S1", std::nullopt}}));
}

TEST(AdbDefaultsTest, TimeLimitLeavesRoomToStartTheServer) {
  EXPECT_EQ(AdbOptions{}.time_limit, 10000ms);
  EXPECT_EQ(AdbOptions{}.program, "adb");
}

}  // namespace
}  // namespace core::usb
