#include "vcam/source/nv12_draw.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantorelix::winmf {
namespace {

// A frame whose luma byte at (x, y) is x + 7y and whose chroma pair at
// (2i, y) is (i + 3y, i + 3y + 1), all mod 256.
std::vector<std::uint8_t> CoordinateFrame(std::uint32_t w, std::uint32_t h,
                                          std::uint32_t stride) {
  std::vector<std::uint8_t> f(std::size_t{stride} * h * 3 / 2, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      f[y * stride + x] = static_cast<std::uint8_t>(x + 7 * y);
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      f[stride * h + y * stride + 2 * i] = static_cast<std::uint8_t>(i + 3 * y);
      f[stride * h + y * stride + 2 * i + 1] =
          static_cast<std::uint8_t>(i + 3 * y + 1);
    }
  return f;
}

TEST(Nv12DrawTest, SameSizeCopiesRowsAcrossDifferentPitches) {
  auto src = CoordinateFrame(8, 4, 12);
  std::vector<std::uint8_t> dst(16 * 6, 0x55);
  CopyOrScaleNv12(src.data(), 8, 4, 12, dst.data(), 8, 4, 16);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 16; ++x)
      EXPECT_EQ(dst[y * 16 + x], x < 8 ? src[y * 12 + x] : 0x55)
          << x << "," << y;
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 8; ++x)
      EXPECT_EQ(dst[64 + y * 16 + x], src[48 + y * 12 + x]);
}

TEST(Nv12DrawTest, ScalingTakesTheNearestSourcePixelBelow) {
  // 1280x720 up to 1920x1080: output pixel x takes source x * 2 / 3.
  const std::uint32_t sw = 1280, sh = 720, dw = 1920, dh = 1080;
  auto src = CoordinateFrame(sw, sh, sw);
  std::vector<std::uint8_t> dst(std::size_t{dw} * dh * 3 / 2);
  CopyOrScaleNv12(src.data(), sw, sh, sw, dst.data(), dw, dh, dw);
  struct Px {
    std::uint32_t x, y, sx, sy;
  } luma[] = {{0, 0, 0, 0},
              {1, 1, 0, 0},
              {2, 2, 1, 1},
              {3, 3, 2, 2},
              {1919, 1079, 1279, 719},
              {1000, 500, 666, 333}};
  for (const Px& p : luma) {
    SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
    EXPECT_EQ(dst[std::size_t{p.y} * dw + p.x],
              src[std::size_t{p.sy} * sw + p.sx]);
  }
  // Chroma pairs: x = 2 takes pair 0, x = 4 pair 2 (i = 1), x = 1918 pair
  // 1278; chroma row 539 takes row 359.
  struct Pair {
    std::uint32_t x, y, sx, sy;
  } chroma[] = {{2, 0, 0, 0}, {4, 1, 2, 0}, {1918, 539, 1278, 359}};
  for (const Pair& p : chroma) {
    SCOPED_TRACE(::testing::Message() << p.x << "," << p.y);
    const std::size_t d = std::size_t{dw} * dh + std::size_t{p.y} * dw + p.x;
    const std::size_t s = std::size_t{sw} * sh + std::size_t{p.sy} * sw + p.sx;
    EXPECT_EQ(dst[d], src[s]);
    EXPECT_EQ(dst[d + 1], src[s + 1]);
  }
}

// The plain formula, pixel by pixel, for checking the fast paths.
std::vector<std::uint8_t> NaiveScale(const std::vector<std::uint8_t>& src,
                                     std::uint32_t sw, std::uint32_t sh,
                                     std::uint32_t ss, std::uint32_t dw,
                                     std::uint32_t dh) {
  std::vector<std::uint8_t> d(std::size_t{dw} * dh * 3 / 2);
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x)
      d[y * dw + x] = src[(y * sh / dh) * ss + x * sw / dw];
  for (std::uint32_t y = 0; y < dh / 2; ++y)
    for (std::uint32_t x = 0; x < dw; x += 2) {
      std::size_t s = std::size_t{ss} * sh +
                      std::size_t{y * (sh / 2) / (dh / 2)} * ss +
                      2 * ((x / 2) * (sw / 2) / (dw / 2));
      d[std::size_t{dw} * dh + y * dw + x] = src[s];
      d[std::size_t{dw} * dh + y * dw + x + 1] = src[s + 1];
    }
  return d;
}

TEST(Nv12DrawTest, EveryScaledPixelFollowsTheFormula) {
  struct Case {
    std::uint32_t sw, sh, ss, dw, dh;
  } cases[] = {
      {1280, 720, 1280, 1920, 1080},  // 2:3 both ways, vector loop only
      {1000, 560, 1024, 1500, 840},   // 2:3 with a scalar tail, padded stride
      {1280, 720, 1280, 640, 360},    // down
      {1920, 1080, 1920, 1280, 720},  // 3:2 down
      {640, 360, 640, 1280, 720},     // 1:2 up
      {1280, 720, 1280, 642, 362},    // uneven
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    auto src = CoordinateFrame(c.sw, c.sh, c.ss);
    for (std::size_t i = 0; i < src.size(); ++i)
      src[i] = static_cast<std::uint8_t>(src[i] ^ (i * 131 >> 5));
    std::vector<std::uint8_t> dst(std::size_t{c.dw} * c.dh * 3 / 2);
    CopyOrScaleNv12(src.data(), c.sw, c.sh, c.ss, dst.data(), c.dw, c.dh, c.dw);
    EXPECT_TRUE(dst == NaiveScale(src, c.sw, c.sh, c.ss, c.dw, c.dh));
  }
}

TEST(Nv12DrawTest, PlaceholderHasRampBarsAndAMovingStripe) {
  const std::uint32_t w = 1280, h = 720, p = 1344;
  std::vector<std::uint8_t> dst(std::size_t{p} * h * 3 / 2, 0xAB);
  DrawPlaceholder(dst.data(), w, h, p, 1);
  auto luma = [&](std::uint32_t x, std::uint32_t y) { return dst[y * p + x]; };
  auto cb = [&](std::uint32_t x, std::uint32_t y) {
    return dst[p * h + y * p + x];
  };
  EXPECT_EQ(luma(9, 100), 28);    // ramp at row 100: 26 + 100*20/720
  EXPECT_EQ(luma(10, 100), 178);  // the stripe, x 10..27
  EXPECT_EQ(luma(27, 719), 178);
  EXPECT_EQ(luma(28, 100), 28);
  EXPECT_EQ(luma(500, 719), 45);
  EXPECT_EQ(luma(300, 0), 88);     // bar 1 spans 213..425
  EXPECT_EQ(luma(1277, 23), 200);  // bar 5 spans 1065..1277
  EXPECT_EQ(luma(1279, 23), 26);   // six bars of 213 leave two bytes
  EXPECT_EQ(luma(300, 24), 26);    // no bars below row 23
  EXPECT_EQ(luma(10, 0), 178);     // the stripe crosses the bars
  EXPECT_EQ(cb(10, 5), 168);
  EXPECT_EQ(cb(11, 5), 92);
  EXPECT_EQ(cb(8, 5), 136);
  EXPECT_EQ(cb(29, 5), 122);

  // Counter 128 puts the stripe at 1280 mod 1280 = 0; 127 at 1270, cut at
  // the edge.
  DrawPlaceholder(dst.data(), w, h, p, 128);
  EXPECT_EQ(luma(0, 300), 178);
  EXPECT_EQ(luma(17, 300), 178);
  EXPECT_EQ(luma(18, 300), 34);
  DrawPlaceholder(dst.data(), w, h, p, 127);
  EXPECT_EQ(luma(1269, 300), 34);
  EXPECT_EQ(luma(1270, 300), 178);
  EXPECT_EQ(luma(1279, 300), 178);
  EXPECT_EQ(dst[300 * p + 1280], 0xAB);  // the row's padding is left alone
}

TEST(Nv12DrawTest, SlateFillsOnlyThePicture) {
  const std::uint32_t w = 64, h = 4, p = 80;
  std::vector<std::uint8_t> dst(std::size_t{p} * h * 3 / 2, 7);
  DrawSlate(dst.data(), w, h, p);
  EXPECT_EQ(dst[0], 18);
  EXPECT_EQ(dst[63], 18);
  EXPECT_EQ(dst[64], 7);
  EXPECT_EQ(dst[p * h], 128);
  EXPECT_EQ(dst[p * h + p + 63], 128);
  EXPECT_EQ(dst[p * h + p + 64], 7);
}

}  // namespace
}  // namespace vantorelix::winmf
