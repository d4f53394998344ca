// Where the camera host puts the pictures it receives: a YUV4MPEG2 stream
// (4:2:0 planar, converted from NV12) and PNG snapshots.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/common/expected.h"
#include "tools/vx-camera-host/camera_session.h"

namespace tools::camera_host {

// Writes frames to a file or to standard output ("-"). The header is
// written with the first frame.
class Y4mWriter {
 public:
  static core::Expected<Y4mWriter, std::string> Open(const std::string& path,
                                                     std::uint32_t fps);
  Y4mWriter(Y4mWriter&& o) noexcept;
  Y4mWriter& operator=(Y4mWriter&&) = delete;
  ~Y4mWriter();

  // False when the output is gone (a closed pipe, a full disk).
  bool Write(const Frame& frame);

 private:
  Y4mWriter(std::FILE* f, bool owned, std::uint32_t fps)
      : file_(f), owned_(owned), fps_(fps) {}
  std::FILE* file_;
  bool owned_;
  std::uint32_t fps_;
  bool header_written_ = false;
  std::vector<std::uint8_t> planes_;
};

// Writes `frame` as an 8-bit RGB PNG (BT.709, video range), or an error.
core::Expected<void, std::string> WritePng(const Frame& frame,
                                           const std::filesystem::path& file);

}  // namespace tools::camera_host
