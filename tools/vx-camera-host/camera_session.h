// The camera frame server's part, played by a test host: finds the camera
// server's file in the machine hive, loads it, activates a media source,
// starts it in a chosen format and pulls paced samples from its stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/expected.h"
#include "platform/com/com_module.h"
#include "platform/com/com_ptr.h"
#include "platform/mf/media_source.h"

namespace tools::camera_host {

// Returns the server file the machine hive names for `clsid`: only from a
// hive that nobody but root (or this user) could have written, and only an
// absolute path to a regular file that, with every folder above it, passes
// the hive's own check. The error is a text for the user.
core::Expected<std::filesystem::path, std::string> FindServerFile(
    const platform::com::GUID& clsid);

struct Format {
  std::uint32_t width = 1280, height = 720, fps = 30;
};

// One sample's picture, without row padding: width × height luma bytes,
// then width × height / 2 bytes of interleaved chroma.
struct Frame {
  std::uint32_t width = 0, height = 0;
  std::int64_t time_100ns = 0;
  std::vector<std::uint8_t> nv12;
};

// The loaded server and one started source. Not copyable; one thread.
class CameraSession {
 public:
  // Loads `server`, activates a source through the class factory's
  // activation object, makes `format` current (it must be one the source
  // offers) and starts it.
  static core::Expected<std::unique_ptr<CameraSession>, std::string> Open(
      const std::filesystem::path& server, const platform::com::GUID& clsid,
      Format format);
  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;
  ~CameraSession();

  // Requests one sample and waits for its MEMediaSample event.
  core::Expected<void, std::string> NextFrame(Frame& out);

  // Stops and shuts the source down and releases every object. Returns
  // whether the server then answered that it can be unloaded.
  bool Close();

 private:
  CameraSession() = default;

  std::optional<platform::com::ComModule> module_;
  platform::com::ComPtr<platform::mf::IMFActivate> activate_;
  platform::com::ComPtr<platform::mf::IMFMediaSource> source_;
  platform::com::ComPtr<platform::mf::IMFMediaStream> stream_;
  Format format_;
};

}  // namespace tools::camera_host
