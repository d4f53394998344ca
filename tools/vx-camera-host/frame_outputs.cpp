/*
 * Converts NV12 frames into a running YUV4MPEG2 stream or into single RGB PNG files. The stream
 * writer keeps its file and header state from frame to frame, while WritePng opens and closes a
 * file of its own per call. Both expect `nv12` to hold width × height × 3 / 2 bytes, as NextFrame
 * leaves it.
 */
#include "tools/vx-camera-host/frame_outputs.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tools::camera_host {

core::Expected<Y4mWriter, std::string> Y4mWriter::Open(const std::string& path,
                                                       std::uint32_t fps) {
  if (path == "-") return Y4mWriter(stdout, false, fps);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return core::unexpected(
        fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  return Y4mWriter(f, true, fps);
}

// Emptying the source's pointer keeps its destructor from closing the file too. `planes_` is left
// behind, as it is scratch space that Write refills.
Y4mWriter::Y4mWriter(Y4mWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      owned_(o.owned_),
      fps_(o.fps_),
      header_written_(o.header_written_) {}

Y4mWriter::~Y4mWriter() {
  if (!file_) return;
  if (owned_)
    std::fclose(file_);
  else
    std::fflush(file_);
}

bool Y4mWriter::Write(const Frame& frame) {
  if (!file_) return false;
  if (!header_written_) {
    if (std::fprintf(file_, "YUV4MPEG2 W%u H%u F%u:1 Ip A1:1 C420mpeg2\n",
                     frame.width, frame.height, fps_) < 0)
      return false;
    // The header goes out once, so the first frame's size holds for the whole stream.
    header_written_ = true;
  }
  const std::size_t luma = std::size_t{frame.width} * frame.height;
  const std::size_t quarter = luma / 4;
  planes_.resize(luma + 2 * quarter);
  std::memcpy(planes_.data(), frame.nv12.data(), luma);
  const std::uint8_t* uv = frame.nv12.data() + luma;
  // Splits the interleaved pairs: U0 V0 U1 V1 becomes U0 U1 in the first quarter and V0 V1 in the
  // second.
  for (std::size_t i = 0; i < quarter; ++i) {
    planes_[luma + i] = uv[2 * i];
    planes_[luma + quarter + i] = uv[2 * i + 1];
  }
  if (std::fputs("FRAME\n", file_) < 0) return false;
  if (std::fwrite(planes_.data(), 1, planes_.size(), file_) != planes_.size())
    return false;
  // Flushing per frame hands it to the reader at once and lets a broken output show in this call's
  // result.
  return std::fflush(file_) == 0;
}

core::Expected<void, std::string> WritePng(const Frame& frame,
                                           const std::filesystem::path& file) {
  const std::uint32_t w = frame.width, h = frame.height;
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  const std::uint8_t* uv = frame.nv12.data() + std::size_t{w} * h;
  // Adding 0.5 rounds to nearest, and clamping comes before the cast because converting an
  // out-of-range double is undefined.
  auto clamp = [](double v) {
    return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Video range is stretched to full range: luma 16 gives 0 and 235 gives about 254.9, which
      // rounds to 255.
      const double Y = 1.164 * (frame.nv12[std::size_t{y} * w + x] - 16);
      // Each 2x2 block shares one chroma pair. At width 1280, pixel x=5, y=3 reads U at 1280 + 4 =
      // 1284 and V at 1285.
      const std::size_t c = std::size_t{y / 2} * w + (x & ~1u);
      const double U = uv[c] - 128.0, V = uv[c + 1] - 128.0;
      std::uint8_t* px = &rgb[(std::size_t{y} * w + x) * 3];
      px[0] = clamp(Y + 1.793 * V);
      px[1] = clamp(Y - 0.213 * U - 0.533 * V);
      px[2] = clamp(Y + 2.112 * U);
    }
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f)
    return core::unexpected(
        fmt::format("cannot open {}: {}", file.string(), std::strerror(errno)));
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, which then returns nonzero and enters
  // the cleanup. `png` must be tested first, since png_jmpbuf needs it.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return core::unexpected(fmt::format("cannot write {}", file.string()));
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < h; ++y)
    png_write_row(png, &rgb[std::size_t{y} * w * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only on closing, so a full disk can first show here.
  if (std::fclose(f) != 0)
    return core::unexpected(fmt::format("cannot write {}", file.string()));
  return {};
}

}  // namespace tools::camera_host
