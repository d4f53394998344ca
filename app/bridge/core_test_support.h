// For test programs that load the core library: a task run to its end on
// the Qt event loop, a USB scan the core holds until the test lets it go,
// and the program's main (its own data folder, a QCoreApplication, the
// tests, then the core-safe exit).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/async/task.h"
#include "app/bridge/process_exit.h"

namespace app::bridge::testing {

// Pumps the event loop until `task` is done (at most 10 s) and returns its
// result; a task still running then fails the test.
template <class T>
T run_task(async::Task<T>& task) {
  QEventLoop loop;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (task.done()) loop.quit();
  });
  tick.start(2);
  QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
  if (!task.done()) loop.exec();
  EXPECT_TRUE(task.done()) << "the task never ended";
  return std::move(task.result());
}

// An adb first on PATH (in `dir`) that holds the core's USB scan, and so
// its reply, until release() or the end of this (or 20 s). PATH is put
// back at the end.
class HeldUsbScan {
 public:
  explicit HeldUsbScan(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    ::mkfifo(release_path().c_str(), 0600);
    const auto adb = dir_ / "adb";
    // The fifo opened for reading and writing waits for a line, not for a
    // writer.
    std::ofstream(adb) << "#!/bin/bash\n"
                       << ": > '" << scanning_path().string() << "'\n"
                       << "read -r -t 20 _ <> '" << release_path().string() << "'\n";
    std::filesystem::permissions(adb, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  HeldUsbScan(const HeldUsbScan&) = delete;
  HeldUsbScan& operator=(const HeldUsbScan&) = delete;
  ~HeldUsbScan() {
    release();
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  // The core is in the scan.
  bool scanning() const { return std::filesystem::exists(scanning_path()); }
  // Ends the scan; nothing when none waits.
  void release() {
    const int fd = ::open(release_path().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    (void)!::write(fd, "\n", 1);
    ::close(fd);
  }

 private:
  std::filesystem::path scanning_path() const { return dir_ / "scanning"; }
  std::filesystem::path release_path() const { return dir_ / "release"; }
  std::filesystem::path dir_;
  std::string old_path_;
};

inline int core_test_main(int argc, char** argv, const char* tag) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (std::string("vx-") + tag + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("ProgramData");
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(dir);
  end_process_with_core_loaded(rc);
}

}  // namespace app::bridge::testing

// The core is opened with dlopen, so its thread-local storage is dynamic;
// the leak checker of g++ 12 crashes walking such blocks unless ASan keeps
// out of __tls_get_addr.
#define VX_CORE_TEST_MAIN(tag)                                                         \
  extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; } \
  int main(int argc, char** argv) { return app::bridge::testing::core_test_main(argc, argv, tag); }
