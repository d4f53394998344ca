// Qt's GUI application wants XDG_RUNTIME_DIR. Where no session set it (the
// build lists a test program's cases) Qt warns and falls back to a folder
// every program of the user shares; a test program gets a folder of its own
// instead, for as long as this object lives.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vx_test {

class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    if (const char* set = std::getenv("XDG_RUNTIME_DIR"); set && *set) return;
    std::string dir = (std::filesystem::temp_directory_path() / "vx-runtime-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return;  // made with mode 0700, as Qt wants
    dir_ = dir;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~PrivateRuntimeDir() {
    if (dir_.empty()) return;
    ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

 private:
  std::string dir_;
};

}  // namespace vx_test
