#include "platform/camera/camera_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/registry/registry_hive.h"

namespace platform::camera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kClsid = "{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}";

// Whether `pid` is a child of ours not yet reaped: running, or a zombie.
bool Unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Until `pid` is reaped, or a bound that only a stuck test reaches.
bool ReapedSoon(pid_t pid) {
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (Unreaped(pid) && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(10ms);
  return !Unreaped(pid);
}

class CameraProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vx-camera-process.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // No class registered: a host that ends reads as a camera not there.
    ::setenv(platform::registry::MACHINE_HIVE_ENV, (dir_ / "machine").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(platform::registry::MACHINE_HIVE_ENV);
    fs::remove_all(dir_);
  }

  // A host that says it is ready on the fd after --ready-fd, then runs `then`.
  fs::path Host(const std::string& then) {
    const fs::path p = dir_ / "host";
    std::ofstream(p) << "#!/bin/bash\n[ \"$4\" = --ready-fd ] || exit 3\necho ready >&\"$5\"\n"
                     << then << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  fs::path dir_;
};

// The host gone by itself (as when its PipeWire session goes away) leaves no
// zombie, though nobody asked after it, and then reads as ended.
TEST_F(CameraProcessTest, AHostThatEndsByItselfIsReapedUnasked) {
  CameraProcess process;
  ASSERT_EQ(process.Start(Host("exit 0"), kClsid, 20s), platform::com::S_OK);
  const pid_t pid = process.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ReapedSoon(pid));
  EXPECT_FALSE(process.Running());
  EXPECT_EQ(process.Check(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(process.Check(), platform::com::E_FAIL);  // idle now
}

TEST_F(CameraProcessTest, EndStopsAndReapsARunningHost) {
  CameraProcess process;
  ASSERT_EQ(process.Start(Host("exec sleep 60"), kClsid, 20s), platform::com::S_OK);
  const pid_t pid = process.pid();
  EXPECT_TRUE(process.Running());
  EXPECT_EQ(process.Check(), platform::com::S_OK);
  process.End();
  EXPECT_FALSE(Unreaped(pid));
  EXPECT_FALSE(process.Running());
  EXPECT_EQ(process.Check(), platform::com::E_FAIL);
}

TEST_F(CameraProcessTest, AHostThatEndsBeforeItIsReadyIsReapedAndMapped) {
  CameraProcess process;
  EXPECT_EQ(process.Start(dir_ / "missing", kClsid, 20s), HRESULT_FILE_NOT_FOUND);
  const fs::path quits = dir_ / "quits";
  std::ofstream(quits) << "#!/bin/sh\nexit 1\n";
  fs::permissions(quits, fs::perms::owner_all);
  EXPECT_EQ(process.Start(quits, kClsid, 20s), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(process.Running());
  // No child is left unreaped.
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
}

}  // namespace
}  // namespace platform::camera
