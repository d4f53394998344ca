/*
 * Checks where the badge lands and which bytes drawing it changes. One table pins the placement
 * for chosen geometries, another samples single luma pixels around the box, a sweep compares whole
 * buffers, and the last test compares a rendered crop with a stored PNG. The pixel tests ask
 * WatermarkPlacement for the box and look relative to it, so the placement table is what catches a
 * misplaced badge.
 */
#include "plugin/effects/watermark.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/effects/png_writer.h"
#include "plugin/preview/nv12_to_rgba.h"

namespace plugin::effects {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The expected boxes follow scale = height / 360 held to 1..4, with margins of 12 cells on the
// right and 10 below, then x and y rounded down to even. For 1920 x 1080 the scale is 3: 1920 -
// 267 - 36 = 1617 gives 1616, and 1080 - 45 - 30 = 1005 gives 1004.
TEST(WatermarkPlacementTest, ScalesWithHeightWithinOneToFour) {
  const struct {
    std::uint32_t width, height, stride;
    std::optional<WatermarkBox> box;
  } cases[] = {
      {1280, 720, 1280, WatermarkBox{2, 1078, 670, 178, 30}},
      {1920, 1080, 1920, WatermarkBox{3, 1616, 1004, 267, 45}},
      {3840, 2160, 3840, WatermarkBox{4, 3436, 2060, 356, 60}},  // not 6
      {200, 100, 200, WatermarkBox{1, 98, 74, 89, 15}},
      {180, 100, 256, WatermarkBox{1, 78, 74, 89, 15}},
      {1280, 719, 1280, WatermarkBox{1, 1178, 694, 89, 15}},
      {179, 100, 179, std::nullopt},
      {200, 99, 200, std::nullopt},
      {1280, 720, 1279, std::nullopt},  // stride below width
      {400, 1440, 400, std::nullopt},   // scale 4 needs 452 columns
      {452, 1440, 452, WatermarkBox{4, 48, 1340, 356, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(WatermarkPlacement(c.width, c.height, c.stride), c.box);
  }
}

// A uniform NV12 picture with a stride gap.
struct Picture {
  std::uint32_t width, height, stride;
  Bytes bytes;
  Picture(std::uint32_t w, std::uint32_t h, std::uint32_t s, std::uint8_t y,
          std::uint8_t cb, std::uint8_t cr)
      : width(w), height(h), stride(s), bytes(std::size_t(s) * h * 3 / 2) {
    for (std::size_t i = 0; i < std::size_t(s) * h; ++i) bytes[i] = y;
    // Cb and Cr alternate from the start of the chroma plane, not of each row, so all rows begin
    // with Cb only when the stride is even. The test that checks chroma values uses even strides.
    for (std::size_t i = std::size_t(s) * h; i < bytes.size(); ++i)
      bytes[i] = (i - std::size_t(s) * h) % 2 == 0 ? cb : cr;
  }
  std::uint8_t luma(std::uint32_t x, std::uint32_t y) const {
    return bytes[std::size_t(y) * stride + x];
  }
  void draw() { DrawWatermark(bytes.data(), width, height, stride); }
};

// Luma 200 darkened by the box is 99; a lit icon cell 193, a lit letter
// cell 207. Positions relative to the box.
TEST(DrawWatermarkTest, CutsCornersAndLightsIconAndLetterCells) {
  // At 1280 x 720 a cell is 2 pixels, so x and y halve to cells. V begins at cell 15 and letters
  // are 7 cells apart, so X, the tenth, begins at 15 + 63 = 78; x 160 is cell 80, its column 2. A
  // corner pixel is cut when dv + dh reaches twice the scale: 4 here, 2 at scale 1.
  const struct {
    std::uint32_t width, height, x, y;
    std::uint8_t luma;
    const char* what;
  } cases[] = {
      {1280, 720, 0, 0, 200, "top-left corner cut"},
      {1280, 720, 3, 0, 99, "dv 3 + dh 0 < 4"},
      {1280, 720, 2, 0, 200, "dv 3 + dh 1 = 4"},
      {1280, 720, 0, 3, 99, "left column below the cut"},
      {1280, 720, 0, 2, 200, "dv 1 + dh 3"},
      {1280, 720, 177, 25, 99, "last column, middle row"},
      {1280, 720, 177, 26, 99, "bottom rows start at 13 s"},
      {1280, 720, 177, 29, 200, "bottom-right corner cut"},
      {1280, 720, 174, 29, 99, "dv 3 + dh 0"},
      {1280, 720, 178, 15, 200, "right of the box"},
      {1280, 720, 12, 10, 99, "icon row 0, column 0 unset"},
      {1280, 720, 14, 10, 193, "icon row 0, column 1"},
      {1280, 720, 15, 11, 193, "same cell, last pixel"},
      {1280, 720, 16, 14, 193, "icon centre dot"},
      {1280, 720, 14, 14, 99, "icon row 2, column 1 unset"},
      {1280, 720, 30, 8, 207, "V, row 0, column 0"},
      {1280, 720, 32, 8, 99, "V, row 0, column 1 unset"},
      {1280, 720, 160, 14, 207, "X, row 3, column 2"},
      {1280, 720, 161, 15, 207, "same cell, last pixel"},
      {1280, 720, 158, 14, 99, "X, row 3, column 1 unset"},
      {200, 100, 0, 0, 200, "scale 1: corner cut"},
      {200, 100, 1, 0, 99, "scale 1: dv 1 + dh 0"},
      {200, 100, 1, 1, 99, "scale 1: dv 0 + dh 0"},
      {200, 100, 15, 4, 207, "scale 1: V, row 0, column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 ": " + c.what);
    // The stride is six bytes wider than the picture, so stepping rows by the width would hit the
    // wrong pixels.
    Picture pic(c.width, c.height, c.width + 6, 200, 60, 200);
    pic.draw();
    const auto box = *WatermarkPlacement(c.width, c.height, pic.stride);
    EXPECT_EQ(pic.luma(box.x + c.x, box.y + c.y), c.luma);
  }
}

TEST(DrawWatermarkTest, ChangesOnlyItsRectangle) {
  const struct {
    std::uint32_t width, height;
  } sizes[] = {{200, 100}, {1280, 720}, {1920, 1080}, {3840, 2160}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + "x" +
                 std::to_string(size.height));
    const Picture before(size.width, size.height, size.width + 10, 200, 60,
                         200);
    Picture pic = before;
    pic.draw();
    const auto box = *WatermarkPlacement(size.width, size.height, pic.stride);
    const std::size_t luma_size = std::size_t(pic.stride) * pic.height;
    for (std::size_t i = 0; i < pic.bytes.size(); ++i) {
      if (i < luma_size) {
        // Padding bytes get an x at or past the picture width, hence outside the box, so they are
        // checked as well.
        const std::uint32_t x = i % pic.stride, y = i / pic.stride;
        const bool in_box = x >= box.x && x < box.x + box.width && y >= box.y &&
                            y < box.y + box.height;
        if (!in_box) {
          ASSERT_EQ(pic.bytes[i], 200) << "luma " << x << "," << y;
        }
        continue;
      }
      // Every chroma byte of the rectangle halves its distance to 128, and
      // no other: Cb 60 -> 94, Cr 200 -> 164. An odd box width leaves its
      // last unpaired column out.
      const std::size_t j = i - luma_size;
      const std::uint32_t x = j % pic.stride, y = j / pic.stride;
      // Chroma bytes come in pairs, so their columns match luma columns while the rows are halved.
      // For 1920 x 1080 the 267 x 45 box at 1616, 1004 covers chroma columns 1616..1881 and rows
      // 502..523, as (1004 + 45) / 2 = 524 is excluded.
      const bool in_rect = x >= box.x && x < box.x + (box.width & ~1u) &&
                           y >= box.y / 2 && y < (box.y + box.height) / 2;
      const std::uint8_t want =
          in_rect ? (x % 2 == 0 ? 94 : 164) : before.bytes[i];
      ASSERT_EQ(pic.bytes[i], want) << "chroma " << x << "," << y;
    }
  }
}

TEST(DrawWatermarkTest, TooSmallPicturesGetNoBadge) {
  for (const auto& [w, h] : {std::pair{179u, 100u}, std::pair{200u, 99u}}) {
    const Picture before(w, h, w, 200, 60, 200);
    Picture pic = before;
    pic.draw();
    EXPECT_EQ(pic.bytes, before.bytes) << w << "x" << h;
  }
  // This geometry would get a badge, so the null check alone stops the drawing; returning without
  // a crash is the pass.
  DrawWatermark(nullptr, 1280, 720, 1280);
}

// The badge on a 1280 x 720 gradient, cropped with an 8-pixel margin and
// converted to RGB for viewing, against the stored golden PNG. Set
// VX_WRITE_GOLDEN=1 to rewrite the file after a deliberate change.
TEST(DrawWatermarkTest, MatchesTheGoldenPicture) {
  constexpr std::uint32_t W = 1280, H = 720;
  // The gradient stays within a byte: luma peaks at 40 + 159 + 20 = 219, Cb at 90 + 79 = 169, and
  // Cr falls from 170 to 126.
  Bytes nv12(std::size_t(W) * H * 3 / 2);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      nv12[std::size_t(y) * W + x] =
          static_cast<std::uint8_t>(40 + x / 8 + (y / 16 % 2) * 20);
  for (std::uint32_t y = 0; y < H / 2; ++y)
    for (std::uint32_t x = 0; x < W; x += 2) {
      nv12[std::size_t(W) * H + std::size_t(y) * W + x] =
          static_cast<std::uint8_t>(90 + x / 16);  // Cb
      nv12[std::size_t(W) * H + std::size_t(y) * W + x + 1] =
          static_cast<std::uint8_t>(170 - y / 8);  // Cr
    }
  DrawWatermark(nv12.data(), W, H, W);
  Bytes rgba(std::size_t(W) * H * 4);
  preview::ConvertNv12ToRgba(nv12.data(), W, H, W, rgba.data());

  const auto box = *WatermarkPlacement(W, H, W);
  // The subtraction is unsigned and the margin must stay on the picture: the crop spans columns
  // 1070..1263 and rows 662..707.
  const std::uint32_t x0 = box.x - 8, y0 = box.y - 8;
  const std::uint32_t cw = box.width + 16, ch = box.height + 16;
  Bytes rgb;
  for (std::uint32_t y = y0; y < y0 + ch; ++y)
    for (std::uint32_t x = x0; x < x0 + cw; ++x)
      for (int k = 0; k < 3; ++k)
        rgb.push_back(rgba[(std::size_t(y) * W + x) * 4 + k]);
  // Encoded files are compared below, so a change in the PNG encoder's output fails this test as
  // much as a change in the badge.
  const Bytes png = EncodePngRgb(rgb.data(), cw, ch);

  const std::string path =
      std::string(VX_EFFECTS_TESTDATA) + "/watermark_1280x720.png";
  // Skipping after the write keeps a rewriting run from counting as a passed comparison.
  if (const char* w = std::getenv("VX_WRITE_GOLDEN");
      w && std::string(w) == "1") {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()),
               static_cast<std::streamsize>(png.size()));
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  const Bytes golden((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
  EXPECT_TRUE(png == golden) << "the badge differs from " << path;
}

}  // namespace
}  // namespace plugin::effects
