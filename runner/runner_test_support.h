// Shared by the runner's test programs: the event loop pumped while a test
// waits, a counter of raise requests, the environment of a studio in a
// sandbox, and the program's main (the off-screen platform, the tests, then
// the core-safe exit).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/bridge/process_exit.h"
#include "runner/single_instance.h"
#include "tests/e2e/desktop_process.h"
#include "tests/support/private_runtime_dir.h"

namespace runner::testing {

using namespace std::chrono_literals;

inline bool in_test_netns() { return std::getenv("VX_IN_NETNS") != nullptr; }

inline void pump() { QApplication::processEvents(QEventLoop::AllEvents, 5); }

inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = 5s) {
  return vx_test::wait_for(done, timeout, pump);
}

// Counts the raise requests an instance receives.
struct Raises {
  explicit Raises(SingleInstance& instance) {
    QObject::connect(&instance, &SingleInstance::raiseRequested,
                     [this] { ++count; });
  }
  int count = 0;
};

// A studio of `box`, off the run's shared sound session: no node of a
// studio in a test shows up there.
inline std::vector<std::string> desktop_env(
    const vx_test::DesktopSandbox& box) {
  auto vars = box.variables();
  vars["PIPEWIRE_RUNTIME_DIR"] = "";
  vars["PULSE_SERVER"] = "";
  return vx_test::environment_with(vars);
}

inline int test_main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int rc;
  {
    vx_test::PrivateRuntimeDir runtime_dir;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  app::bridge::end_process_with_core_loaded(rc);
}

}  // namespace runner::testing

// The studio opens the core with dlopen, so its thread-local storage is
// dynamic; the leak checker of g++ 12 crashes walking such blocks unless
// ASan keeps out of __tls_get_addr. Without that interception it cannot see
// fontconfig's per-thread caches either, which it would report as leaks.
// libdbus keeps a buffer of its own unreferenced once Qt on a window system
// has found no session bus.
#define VX_RUNNER_TEST_MAIN()                            \
  extern "C" const char* __asan_default_options() {      \
    return "intercept_tls_get_addr=0";                   \
  }                                                      \
  extern "C" const char* __lsan_default_suppressions() { \
    return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; \
  }                                                      \
  int main(int argc, char** argv) {                      \
    return runner::testing::test_main(argc, argv);       \
  }
