// Clips whose frames carry their own number, for the end-to-end roads that
// stream them from vx-phone: frame n of slot k has n drawn in luma blocks
// across its top band, the slot's own background below. A picture read
// back anywhere on the way (ring, camera, preview) tells which frame it is
// and can be compared with what that frame must become.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vx_test::numbered {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t W = 960, H = 540;
inline constexpr int kFrames = 30;
inline constexpr int kBits = 8;
inline constexpr std::uint32_t kBlock = W / kBits;  // 120 x 120 luma blocks

// The compositor's canvas: 1280x720, grid quadrants of 640x360.
inline constexpr std::uint32_t kCanvasW = 1280, kCanvasH = 720;
inline constexpr std::uint8_t kBackgroundLuma = 18, kDividerLuma = 36;
inline constexpr std::uint32_t kQuadrant[4][2] = {{0, 0}, {640, 0}, {0, 360}, {640, 360}};

inline std::filesystem::path temp_dir(const char* what) {
  std::string t = (std::filesystem::temp_directory_path() /
                   (std::string("vx-road-") + what + "-XXXXXX"))
                      .string();
  if (!mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp failed";
  return t;
}

// Frame n of slot k as NV12: its number in the top band's blocks (bright
// for 1, dark for 0, most significant first), below them the slot's own
// background with a thin bright line every 50 columns. Built row by row:
// the band's rows are all alike, and so are the rows below it.
inline Bytes reference_frame(int slot, int n) {
  Bytes f(std::size_t{W} * H * 3 / 2);
  std::uint8_t* luma = f.data();
  for (std::uint32_t x = 0; x < W; ++x) {
    luma[x] = (n >> (kBits - 1 - x / kBlock)) & 1 ? 235 : 16;
    luma[std::size_t{kBlock} * W + x] = x % 50 == 25 ? 200 : static_cast<std::uint8_t>(50 + 30 * slot);
  }
  for (std::uint32_t y = 1; y < H; ++y) {
    if (y == kBlock) continue;
    std::memcpy(luma + std::size_t{y} * W, luma + std::size_t{y < kBlock ? 0 : kBlock} * W, W);
  }
  std::uint8_t* chroma = f.data() + std::size_t{W} * H;
  const std::uint32_t band_rows = kBlock / 2;
  for (std::uint32_t k = 0; k < W / 2; ++k) {
    chroma[2 * k] = chroma[2 * k + 1] = 128;
    chroma[std::size_t{band_rows} * W + 2 * k] = static_cast<std::uint8_t>(90 + 20 * slot);
    chroma[std::size_t{band_rows} * W + 2 * k + 1] = static_cast<std::uint8_t>(160 - 20 * slot);
  }
  for (std::uint32_t y = 1; y < H / 2; ++y) {
    if (y == band_rows) continue;
    std::memcpy(chroma + std::size_t{y} * W, chroma + std::size_t{y < band_rows ? 0 : band_rows} * W, W);
  }
  return f;
}

// Writes slot `slot`'s reference frames as planar 4:2:0.
inline void write_raw_frames(const std::filesystem::path& raw, int slot) {
  std::ofstream out(raw, std::ios::binary);
  Bytes planar(std::size_t{W} * H * 3 / 2);
  const std::size_t luma = std::size_t{W} * H, quarter = luma / 4;
  for (int n = 0; n < kFrames; ++n) {
    const Bytes f = reference_frame(slot, n);
    std::memcpy(planar.data(), f.data(), luma);
    for (std::size_t i = 0; i < quarter; ++i) {
      planar[luma + i] = f[luma + 2 * i];
      planar[luma + quarter + i] = f[luma + 2 * i + 1];
    }
    out.write(reinterpret_cast<const char*>(planar.data()), static_cast<std::streamsize>(planar.size()));
  }
}

// Writes the clips of the slots `which` into `dir` with one ffmpeg run: the reference
// frames encoded losslessly, every frame a key frame, so a frame that a busy
// slot drops from its queue damages no later picture.
inline std::vector<std::filesystem::path> make_slot_clips(const std::filesystem::path& dir,
                                                          const std::vector<int>& which) {
  std::vector<std::filesystem::path> clips;
  std::vector<std::thread> writers;
  std::string inputs, outputs;
  for (std::size_t i = 0; i < which.size(); ++i) {
    const std::string name = "slot" + std::to_string(which[i]);
    const auto raw = dir / (name + ".yuv");
    clips.push_back(dir / (name + ".h264"));
    writers.emplace_back([raw, slot = which[i]] { write_raw_frames(raw, slot); });
    inputs += " -f rawvideo -pix_fmt yuv420p -s 960x540 -r 30 -i '" + raw.string() + "'";
    outputs += " -map " + std::to_string(i) + " -c:v libx264 -preset ultrafast -threads 1 -qp 0 -bf 0 -g 1 -f h264 '" +
               clips.back().string() + "'";
  }
  for (auto& w : writers) w.join();
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y" + inputs + outputs;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return clips;
}

inline std::filesystem::path make_clip(const std::filesystem::path& dir, int slot) {
  return make_slot_clips(dir, {slot}).front();
}

// The clips of slots 0 to count - 1.
inline std::vector<std::filesystem::path> make_clips(const std::filesystem::path& dir, int count) {
  std::vector<int> which(count);
  for (int s = 0; s < count; ++s) which[s] = s;
  return make_slot_clips(dir, which);
}

// The frame number drawn in a picture's band, or nullopt when a block is
// neither bright nor dark. `level` reads the sample at (x, y), so planes and
// packed pixels are read alike.
template <class Level>
std::optional<int> frame_number_at(std::uint32_t w, std::uint32_t h, std::uint8_t bright,
                                   std::uint8_t dark, Level level) {
  int n = 0;
  for (int b = 0; b < kBits; ++b) {
    const std::uint32_t x = (b * kBlock + kBlock / 2) * w / W;
    const std::uint32_t y = (kBlock / 2) * h / H;
    const std::uint8_t v = level(x, y);
    if (v != bright && v != dark) return std::nullopt;
    n = n * 2 + (v == bright);
  }
  return n < kFrames ? std::optional<int>(n) : std::nullopt;
}

// The same read off a luma plane, where the band's levels are exact.
inline std::optional<int> frame_number(const std::uint8_t* luma, std::uint32_t stride,
                                       std::uint32_t w, std::uint32_t h) {
  return frame_number_at(w, h, 235, 16, [&](std::uint32_t x, std::uint32_t y) {
    return luma[std::size_t{y} * stride + x];
  });
}

// The grid quadrant at (qx, qy) of a 1280x720 canvas that a W x H picture
// becomes by nearest neighbour in 16.16 steps, dividers drawn over it.
inline void expected_quadrant(const Bytes& src, std::uint32_t qx, std::uint32_t qy,
                              Bytes& canvas) {
  const std::uint64_t sx = std::uint64_t{W} * 65536 / 640, sy = std::uint64_t{H} * 65536 / 360;
  for (std::uint32_t i = 0; i < 360; ++i) {
    const std::uint64_t row = std::min<std::uint64_t>(H - 1, (i * sy) >> 16);
    for (std::uint32_t j = 0; j < 640; ++j) {
      canvas[std::size_t{qy + i} * 1280 + qx + j] = src[row * W + ((j * sx) >> 16)];
    }
  }
  const std::uint64_t cx = std::uint64_t{W} * 32768 / 320, cy = std::uint64_t{H} * 32768 / 180;
  for (std::uint32_t i = 0; i < 180; ++i) {
    const std::uint64_t row = std::min<std::uint64_t>(H / 2 - 1, (i * cy) >> 16);
    for (std::uint32_t k = 0; k < 320; ++k) {
      const std::uint64_t p = ((k * cx) >> 16) * 2;
      const std::size_t at = std::size_t{1280} * 720 + std::size_t{qy / 2 + i} * 1280 + qx + 2 * k;
      canvas[at] = src[std::size_t{W} * H + row * W + p];
      canvas[at + 1] = src[std::size_t{W} * H + row * W + p + 1];
    }
  }
}

// Where two pictures of one size first differ, as "plane x,y: got want".
inline std::string first_difference(const Bytes& got, const Bytes& want, std::uint32_t w,
                                    std::uint32_t h) {
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    const std::size_t luma = std::size_t{w} * h;
    const bool chroma = i >= luma;
    const std::size_t at = chroma ? i - luma : i;
    return fmt::format("{} {},{}: {} {}", chroma ? "chroma" : "luma", at % w, at / w, got[i],
                       want[i]);
  }
  return got.size() == want.size() ? "" : "sizes differ";
}

// The grid a 1280x720 picture should be, from the frame numbers its
// quadrants show: quadrant q holds a picture of clip `clips[q]` (the
// background when it is -1); nullopt when such a quadrant shows no number.
inline std::optional<Bytes> expected_grid(const Bytes& f, std::array<int, 4> clips = {0, 1, 2, 3}) {
  Bytes expected(f.size(), 0);
  std::fill_n(expected.begin(), std::size_t{kCanvasW} * kCanvasH, kBackgroundLuma);
  std::fill(expected.begin() + std::size_t{kCanvasW} * kCanvasH, expected.end(), 128);
  for (int q = 0; q < 4; ++q) {
    if (clips[q] < 0) continue;
    const auto [qx, qy] = kQuadrant[q];
    const auto n = frame_number(f.data() + std::size_t{qy} * kCanvasW + qx, kCanvasW, 640, 360);
    if (!n) return std::nullopt;
    expected_quadrant(reference_frame(clips[q], *n), qx, qy, expected);
  }
  for (std::uint32_t y = 0; y < kCanvasH; ++y) {
    expected[std::size_t{y} * kCanvasW + 639] = expected[std::size_t{y} * kCanvasW + 640] =
        kDividerLuma;
  }
  std::fill_n(expected.begin() + 359 * kCanvasW, 2 * kCanvasW, kDividerLuma);
  return expected;
}

}  // namespace vx_test::numbered
