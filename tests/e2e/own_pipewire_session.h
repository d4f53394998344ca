// A PipeWire session of a test's own, for the tests that restart the
// daemons under a client: started and stopped as the run's session is
// (scripts/services/pipewire.sh), so that the run's session, which other
// tests use, is left alone.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "tests/e2e/child_process.h"

namespace vx_test {

// Whether a PipeWire daemon answers on the session's socket.
inline bool PipeWireSessionRunning() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (!dir || !*dir) dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return false;
  std::string path = std::string(dir) + "/pipewire-0";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The session's daemons under a folder of their own. Its clients are this
// process and the children it starts from then on; VX_PIPEWIRE_SERVICE
// names the script.
class OwnPipeWireSession {
 public:
  OwnPipeWireSession() {
    std::string t =
        (std::filesystem::temp_directory_path() / "vx-pw-own.XXXXXX").string();
    if (::mkdtemp(t.data()) != nullptr) dir_ = t;
  }
  ~OwnPipeWireSession() {
    Stop();
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  OwnPipeWireSession(const OwnPipeWireSession&) = delete;
  OwnPipeWireSession& operator=(const OwnPipeWireSession&) = delete;

  // Starts the daemons and points this process's environment at them;
  // whether the session came up.
  bool Start() {
    if (dir_.empty()) return false;
    ChildProcess script({"/bin/bash", VX_PIPEWIRE_SERVICE, "start", dir_});
    if (script.Wait() != 0) return false;
    running_ = true;
    std::ifstream env(std::filesystem::path(dir_) / "env");
    const std::string prefix = "export ";
    for (std::string line; std::getline(env, line);) {
      // export NAME='VALUE'
      const auto eq = line.find('=');
      if (line.rfind(prefix, 0) != 0 || eq == std::string::npos ||
          line.size() < eq + 3)
        continue;
      const std::string name = line.substr(prefix.size(), eq - prefix.size());
      const std::string value = line.substr(eq + 2, line.size() - eq - 3);
      const char* old = std::getenv(name.c_str());
      if (!saved_.count(name))
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      // A start again leaves the environment alone, which the clients of
      // this process may be reading.
      if (!old || value != old) ::setenv(name.c_str(), value.c_str(), 1);
    }
    return PipeWireSessionRunning();
  }
  // Stops every daemon of the session, newest first.
  void Stop() {
    if (!running_) return;
    ChildProcess script({"/bin/bash", VX_PIPEWIRE_SERVICE, "stop", dir_});
    script.Wait();
    running_ = false;
  }

 private:
  std::string dir_;
  bool running_ = false;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vx_test
