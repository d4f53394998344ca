/*
 * Checks the conversion in two ways: against colours worked out beforehand, and by comparing each
 * available instruction set with the scalar loop byte by byte. The colour and size cases pin down
 * the scalar result itself, so the comparisons have a firm base. Destinations are filled with a
 * known value first, which makes a write outside the whole 2 x 2 blocks show up.
 */
#include "plugin/preview/nv12_to_rgba.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace plugin::preview {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ColourCase {
  std::uint8_t y, u, v;
  std::array<std::uint8_t, 3> rgb;
};
// Luma 0 and 255 go past both ends of the range and so test the clamp. In the last case green
// comes to 110774 >> 8 = 432 and is clamped to 255, while red is 18998 >> 8 = 74 and blue 5302 >>
// 8 = 20.
const ColourCase COLOURS[] = {
    {16, 128, 128, {0, 0, 0}},        {235, 128, 128, {255, 255, 255}},
    {81, 90, 240, {255, 0, 0}},       {41, 240, 110, {0, 0, 255}},
    {126, 128, 128, {128, 128, 128}}, {0, 128, 128, {0, 0, 0}},
    {255, 128, 128, {255, 255, 255}}, {255, 0, 0, {74, 255, 20}},
};

// Each case fills whole 2 x 2 blocks, cycling over a picture wide enough for
// every vector loop; the stride gap and the destination's odd last column
// and row must not matter or change.
TEST(ConvertNv12ToRgbaTest, ConvertsTheCaseColoursOnEveryInstructionSet) {
  // Of the 260 even columns, steps of 16, 32 or 64 pixels all cover 256, so the last 4 go through
  // the scalar tail. The eight cases repeat every 16 pixels, so one SSE2 step already meets each
  // of them.
  constexpr std::uint32_t W = 261, H = 5, STRIDE = 270;
  const std::size_t n = std::size(COLOURS);
  Bytes pic(std::size_t(STRIDE) * H * 3 / 2 + STRIDE, 0x33);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      pic[std::size_t(y) * STRIDE + x] = COLOURS[(x / 2) % n].y;
  // Chroma starts after all five luma rows, the odd one included, and has H / 2 = 2 rows.
  for (std::uint32_t y = 0; y < H / 2; ++y)
    for (std::uint32_t x = 0; x + 1 < W; x += 2) {
      pic[std::size_t(STRIDE) * H + std::size_t(y) * STRIDE + x] =
          COLOURS[(x / 2) % n].u;
      pic[std::size_t(STRIDE) * H + std::size_t(y) * STRIDE + x + 1] =
          COLOURS[(x / 2) % n].v;
    }
  for (const core::SimdLevel level : core::available_simd_levels()) {
    SCOPED_TRACE(std::string(core::to_text(level)));
    Bytes out(std::size_t(W) * H * 4, 0xAB);
    ConvertNv12ToRgba(level, pic.data(), W, H, STRIDE, out.data());
    for (std::uint32_t y = 0; y < H; ++y) {
      for (std::uint32_t x = 0; x < W; ++x) {
        const std::uint8_t* px = &out[(std::size_t(y) * W + x) * 4];
        if (x == W - 1 || y == H - 1) {
          ASSERT_EQ(px[0] & px[1] & px[2] & px[3], 0xAB) << x << "," << y;
          continue;
        }
        const auto& want = COLOURS[(x / 2) % n].rgb;
        ASSERT_EQ((std::array{px[0], px[1], px[2], px[3]}),
                  (std::array<std::uint8_t, 4>{want[0], want[1], want[2], 255}))
            << "case " << (x / 2) % n << " at " << x << "," << y;
      }
    }
  }
}

// The destination starts at 0 and each converted pixel gets alpha 255, so the alpha byte alone
// shows which pixels were written.
TEST(ConvertNv12ToRgbaTest, FiveByThreeConvertsOnlyItsTopLeftFourByTwo) {
  Bytes pic(5 * 3 * 3 / 2 + 5, 200);
  Bytes out(5 * 3 * 4, 0);
  ConvertNv12ToRgba(pic.data(), 5, 3, 5, out.data());
  for (std::uint32_t y = 0; y < 3; ++y)
    for (std::uint32_t x = 0; x < 5; ++x)
      EXPECT_EQ(out[(y * 5 + x) * 4 + 3], (x < 4 && y < 2) ? 255 : 0)
          << x << "," << y;
}

// Random pictures: every instruction set writes exactly the scalar
// reference's bytes.
TEST(ConvertNv12ToRgbaTest, VectorLoopsMatchTheScalarReference) {
  // A fixed seed gives the same pictures on every run; the trace prints it with a failure.
  const unsigned seed = 1216;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    // Width or height 1 has no whole block, so those rounds expect an unchanged destination.
    const std::uint32_t w = 1 + rng() % 300;
    const std::uint32_t h = 1 + rng() % 8;
    const std::uint32_t stride = w + rng() % 40;
    Bytes pic(std::size_t(stride) * h * 3 / 2 + stride);
    for (auto& b : pic) b = static_cast<std::uint8_t>(rng());
    Bytes want(std::size_t(w) * h * 4, 0x5C);
    ConvertNv12ToRgba(core::SimdLevel::Scalar, pic.data(), w, h, stride,
                      want.data());
    for (const core::SimdLevel level : core::available_simd_levels()) {
      // The same fill as in want, so that pixels neither call writes compare equal.
      Bytes got(want.size(), 0x5C);
      ConvertNv12ToRgba(level, pic.data(), w, h, stride, got.data());
      ASSERT_EQ(got, want) << core::to_text(level) << " round " << round << " "
                           << w << "x" << h << " stride " << stride;
    }
  }
}

// Every luma value against chroma pairs from a grid that holds the extremes
// of each term, where the 16-bit splitting of the vector loops would break.
TEST(ConvertNv12ToRgbaTest, VectorLoopsMatchAtTheExtremes) {
  const std::uint8_t grid[] = {0,   1,   15,  16,  64,  100, 127, 128, 129,
                               160, 200, 239, 240, 241, 250, 254, 255};
  const std::uint32_t n = std::size(grid);
  // 17 grid values make 289 chroma pairs, each with its own two luma rows, hence 578 rows. Width
  // 512 is a multiple of 16, 32 and 64, so no column falls to the scalar tail.
  const std::uint32_t W = 512, H = 2 * n * n;
  Bytes pic(std::size_t(W) * H * 3 / 2);
  // Even rows count luma up from 0 to 255 and odd rows count it down, two columns per value, so
  // both rows of a block see the full range.
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      pic[std::size_t(y) * W + x] =
          static_cast<std::uint8_t>(y % 2 == 0 ? x / 2 : 255 - x / 2);
  for (std::uint32_t r = 0; r < H / 2; ++r)
    for (std::uint32_t x = 0; x < W; x += 2) {
      // r / n picks Cb and r % n picks Cr: row 20 takes grid[1] = 1 and grid[3] = 16.
      pic[std::size_t(W) * H + std::size_t(r) * W + x] = grid[r / n];
      pic[std::size_t(W) * H + std::size_t(r) * W + x + 1] = grid[r % n];
    }
  Bytes want(std::size_t(W) * H * 4);
  ConvertNv12ToRgba(core::SimdLevel::Scalar, pic.data(), W, H, W, want.data());
  for (const core::SimdLevel level : core::available_simd_levels()) {
    Bytes got(want.size());
    ConvertNv12ToRgba(level, pic.data(), W, H, W, got.data());
    ASSERT_EQ(got, want) << core::to_text(level);
  }
}

}  // namespace
}  // namespace plugin::preview
