// The registry hives of a test: the machine's and the user's in a folder of
// the test's own, named in the environment while this lives, so that the
// studio, vx-regsvr and vx-camera-host of the test use them and nothing
// else; the camera server registered in them as the set-up registers it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "tests/e2e/child_process.h"

namespace vx_test {

class TestHives {
 public:
  explicit TestHives(std::filesystem::path dir) : dir_(std::move(dir)) {
    ::setenv("VX_REGISTRY_MACHINE_DIR", machine().c_str(), 1);
    ::setenv("VX_REGISTRY_USER_DIR", (dir_ / "user").c_str(), 1);
  }
  TestHives(const TestHives&) = delete;
  TestHives& operator=(const TestHives&) = delete;
  ~TestHives() {
    ::unsetenv("VX_REGISTRY_MACHINE_DIR");
    ::unsetenv("VX_REGISTRY_USER_DIR");
  }

  std::filesystem::path machine() const { return dir_ / "machine"; }

  // Runs `regsvr` -s `server` (the camera server's library); whether it
  // ended with 0.
  bool register_camera_server(const std::string& regsvr,
                              const std::string& server) const {
    ChildProcess reg({regsvr, "-s", server});
    return reg.started() && reg.Wait() == 0;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace vx_test
