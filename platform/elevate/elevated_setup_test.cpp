#include "platform/elevate/elevated_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::elevate {
namespace {

namespace fs = std::filesystem;
using Kind = SetUpOutcome::Kind;
using namespace std::chrono_literals;

class ElevatedSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vx-elevate.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    args_.install_dir = dir_ / "install";
    args_.source = dir_ / "source";
    args_.source_sha256 = std::string(64, '0');
    args_.regsvr = dir_ / "regsvr";
    args_.regsvr_sha256 = std::string(64, '0');
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Launcher(const std::string& body) {
    fs::path p = dir_ / "launcher";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  fs::path dir_;
  SetUpArguments args_;
};

TEST_F(ElevatedSetUpTest, LauncherExitCodesMapToOutcomes) {
  struct Case {
    platform::elevate::Launcher launcher;
    std::string body;
    SetUpOutcome want;
  };
  using L = platform::elevate::Launcher;
  const Case cases[] = {
      {L::Pkexec, "exit 126\n", {Kind::Cancelled, 126}},
      {L::Pkexec, "exit 127\n", {Kind::LaunchFailed, 127}},
      {L::Pkexec, "echo authorised; exit 0\n", {Kind::Completed, 0}},
      {L::Pkexec, "echo authorised; exit 15\n", {Kind::Failed, 15}},
      // sudo -n that would need a password.
      {L::Sudo, "exit 1\n", {Kind::LaunchFailed, 1}},
      {L::Sudo, "echo authorised; exit 17\n", {Kind::Failed, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LaunchSettings s;
    s.launcher = c.launcher;
    s.pkexec = s.sudo = Launcher(c.body);
    auto got = RunElevatedSetUp(args_, s);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.code, c.want.code);
  }
}

TEST_F(ElevatedSetUpTest, TheWaitStartsAtTheAuthorisedLine) {
  LaunchSettings s;
  s.launcher = platform::elevate::Launcher::Pkexec;
  s.wait = 100ms;
  // A slow prompt is waited for; the set-up after it only as long as `wait`.
  s.pkexec = Launcher("sleep 0.4; echo authorised; exit 0\n");
  EXPECT_EQ(RunElevatedSetUp(args_, s).kind, Kind::Completed);
  s.pkexec = Launcher("echo authorised; sleep 3; exit 0\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunElevatedSetUp(args_, s).kind, Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ElevatedSetUpTest, TheScriptRefusesAMalformedDigest) {
  if (::geteuid() != 0) GTEST_SKIP() << "the script runs directly as root";
  std::ofstream(args_.source) << "x";
  std::ofstream(args_.regsvr) << "y";
  LaunchSettings s;
  s.launcher = platform::elevate::Launcher::Direct;
  for (std::string SetUpArguments::*digest :
       {&SetUpArguments::source_sha256, &SetUpArguments::regsvr_sha256}) {
    for (std::string bad : {std::string(63, 'a'), std::string(64, 'A'),
                            std::string(64, 'a') + "\n", std::string()}) {
      SCOPED_TRACE(bad);
      SetUpArguments args = args_;
      args.*digest = bad;
      auto got = RunElevatedSetUp(args, s);
      EXPECT_EQ(got.kind, Kind::Failed);
      EXPECT_EQ(got.code, 3);
    }
  }
  EXPECT_FALSE(fs::exists(args_.install_dir));
}

}  // namespace
}  // namespace platform::elevate
