// One camera host process: started for a class id, watched by its pid.
// Not thread-safe; owned by one caller, apart from the watcher thread that
// reaps the host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/com/hresult.h"

namespace platform::camera {

inline constexpr platform::com::HRESULT REGDB_E_CLASSNOTREG =
    platform::com::make_hresult(0x80040154);
inline constexpr platform::com::HRESULT HRESULT_FILE_NOT_FOUND =
    platform::com::make_hresult(0x80070002);

class CameraProcess {
 public:
  CameraProcess();
  ~CameraProcess();
  CameraProcess(const CameraProcess&) = delete;
  CameraProcess& operator=(const CameraProcess&) = delete;

  // Starts `host --pipewire --clsid ID` and waits up to `wait` for its ready
  // line. The child gets SIGTERM when the starting thread ends. A thread of
  // its own reaps the host as soon as it ends, asked or not.
  platform::com::HRESULT Start(const std::filesystem::path& host,
                               const std::string& clsid_text,
                               std::chrono::milliseconds wait);
  // S_OK while running; the mapped failure once it has exited.
  platform::com::HRESULT Check();
  // Whether the host started and has not ended. Changes nothing.
  bool Running() const;
  // SIGTERM, then SIGKILL after a grace period; reaps it. Safe when idle.
  void End();

  // The host's pid while one is watched, else -1.
  pid_t pid() const;

 private:
  struct Watcher;

  bool StartWatching(pid_t pid);
  // Drops the watcher: joined when the host has ended, else left to reap
  // it whenever it does.
  void Forget();
  platform::com::HRESULT Exited(const std::string& clsid_text);

  std::string clsid_text_;
  std::shared_ptr<Watcher> watch_;
  std::thread watcher_;
};

}  // namespace platform::camera
