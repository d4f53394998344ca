/*
 * Checks the studio effects in three ways. Tables of cases pin what given settings do to given
 * bytes, plan tests compare the integer luma form and the single-precision steps with the luma
 * table, and randomised tests hold the available instruction sets to the scalar loops. The scalar
 * output serves as the reference there, so the case tables are what ties it to expected values.
 * Gaps and spare space around the pictures are compared too, so that a write outside a picture
 * shows up. The seeds are fixed, which makes a failing round repeatable.
 */
#include "plugin/effects/studio_fx.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/effects/studio_fx_kernels.h"

namespace plugin::effects {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(LookFromLutTitleTest, FirstMatchingWordWins) {
  const struct {
    std::string_view title;
    std::uint8_t look;
  } cases[] = {
      {"", LOOK_NONE},
      {"Film Noir", LOOK_NOIR},
      {"B&W Classic", LOOK_NOIR},
      {"Warm Sunset", LOOK_WARM},
      {"Cool Blue", LOOK_COOL},
      {"Warm Noir", LOOK_NOIR},  // "Noir" is tested first
      {"Cool Warm", LOOK_WARM},  // "Warm" before "Cool"
      {"cool breeze", LOOK_NONE},
      {"NOIR", LOOK_NONE},
      {"b&w", LOOK_NONE},
      {"Teal & Orange", LOOK_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.title));
    EXPECT_EQ(LookFromLutTitle(c.title), c.look);
  }
}

TEST(PlanStudioFxTest, ExposureGainIsTwoToTheFortyFiveHundredthsOfEv) {
  EXPECT_FLOAT_EQ(PlanStudioFx({}).gain, 1.0f);
  // 2^(0.45 * 2) is 2^0.9, about 1.866.
  EXPECT_NEAR(PlanStudioFx({.exposure_ev = 2}).gain, 1.866066f, 1e-5);
  EXPECT_FLOAT_EQ(PlanStudioFx({.exposure_ev = -5}).gain,
                  PlanStudioFx({.exposure_ev = -2}).gain);
}

// The vector loops rely on the integer form; the search for it must find
// one that gives every table entry, at the ranges' ends too.
TEST(PlanStudioFxTest, IntegerLumaFormGivesEveryTableEntry) {
  // The grid adds 8 * 7 * 4 = 224 settings that random draws would hardly hit: range ends, values
  // beyond them, infinities and NaN.
  std::vector<StudioFxSettings> settings;
  for (const float ev : {-INF, -2.0f, -0.37f, 0.0f, 0.5f, 1.9f, 2.0f, NaN})
    for (const float c : {0.0f, 0.5f, 0.77f, 1.0f, 1.2f, 1.8f, INF})
      for (std::uint8_t look = 0; look < 4; ++look)
        settings.push_back({ev, c, 1, 0, 1, look});
  std::mt19937 rng(1216);
  // Both ranges reach past the applied ones, so some draws are clamped.
  std::uniform_real_distribution<float> ev(-2.5f, 2.5f), contrast(0.3f, 2.0f);
  for (int i = 0; i < 4000; ++i) {
    StudioFxSettings fx{ev(rng), contrast(rng), 1, 0, 1,
                        std::uint8_t(rng() % 4)};
    // Settings as a slider gives them, on round steps.
    if (i % 2 == 0) fx.exposure_ev = std::round(fx.exposure_ev * 20) / 20;
    // Multiples of 4 are even too, so a quarter of the draws have both values on round steps and
    // another quarter only the exposure.
    if (i % 4 == 0) fx.contrast = std::round(fx.contrast * 100) / 100;
    settings.push_back(fx);
  }
  for (const StudioFxSettings& fx : settings) {
    const StudioFxPlan plan = PlanStudioFx(fx);
    SCOPED_TRACE("ev " + std::to_string(fx.exposure_ev) + " contrast " +
                 std::to_string(fx.contrast) + " look " +
                 std::to_string(fx.look));
    // A failed search would still leave a usable plan, so it has to be asserted: the comparison
    // below means nothing with luma_mul and luma_add at 0.
    ASSERT_TRUE(plan.luma_form);
    for (int v = 0; v < 256; ++v) {
      // The shift floors, so the 0.5 built into luma_add is what rounds. In a neutral plan v 100
      // gives 100 * 524288 + 262145, and the shift yields 100.
      const std::int64_t y =
          (std::int64_t{v} * plan.luma_mul + plan.luma_add) >> LUMA_FORM_SHIFT;
      ASSERT_EQ(std::clamp<std::int64_t>(y, 16, 235), plan.luma[v])
          << "v " << v;
    }
  }
}

// A plan without the integer form (none has been seen) leaves AVX2 to the
// single-precision steps, which must give the table too.
TEST(PlanStudioFxTest, LumaLoopsWithoutTheIntegerFormMatchTheTable) {
  const auto& levels = core::available_simd_levels();
  if (std::find(levels.begin(), levels.end(), core::SimdLevel::Avx2) ==
      levels.end())
    GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> ev(-2, 2), contrast(0.5f, 1.8f);
  // 7 is odd, so i * 7 takes all 256 byte values within the first 256 positions, and 300 is no
  // multiple of 32, which leaves a partial AVX2 block at the end.
  Bytes row(300);
  for (std::size_t i = 0; i < row.size(); ++i)
    row[i] = static_cast<std::uint8_t>(i * 7);
  for (int round = 0; round < 50; ++round) {
    StudioFxPlan plan = PlanStudioFx({ev(rng), contrast(rng), 1, 0, 1, 0});
    // Turned off by hand, since the search finds a form for ordinary settings. The table stays as
    // planned, so the scalar loop still gives the reference.
    plan.luma_form = false;
    Bytes want(row.size()), got(row.size()), got_mirrored(row.size());
    detail::luma_row_scalar(plan, row.data(), want.data(), 0, row.size());
    detail::luma_row_avx2(plan, row.data(), got.data(), 0, row.size());
    detail::luma_mirrored_avx2(plan, row.data(), got_mirrored.data(), 0,
                               row.size());
    ASSERT_EQ(got, want) << "round " << round;
    // Reversing the mirrored row must give back the straight one, so one reference serves both.
    std::reverse(got_mirrored.begin(), got_mirrored.end());
    ASSERT_EQ(got_mirrored, want) << "mirrored, round " << round;
  }
}

// One row of luma values and one of Cb, Cr pairs, each mapped to what the
// effects must make of it.
struct FxCase {
  std::string_view name;
  StudioFxSettings fx;
  // An empty list takes that plane out of the comparison; the picture is then filled with 128
  // there.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> luma;  // in, out
  std::vector<std::array<std::uint8_t, 4>> chroma;  // Cb, Cr in; Cb, Cr out
};

const std::vector<std::pair<std::uint8_t, std::uint8_t>> NEUTRAL_LUMA = {
    {0, 16},    {15, 16},   {16, 16},  {100, 100},
    {235, 235}, {236, 235}, {255, 235}};
// CasePicture uses entry 3, the 128 pair, as filler, so the order matters.
const std::vector<std::array<std::uint8_t, 4>> NEUTRAL_CHROMA = {
    {0, 255, 16, 240},
    {15, 241, 16, 240},
    {16, 240, 16, 240},
    {128, 128, 128, 128},
    {100, 200, 100, 200}};

// Two cases traced: saturation 0.5 is a gain of 128, so Cb 127 gives -128 >> 8 = -1 and stays 127,
// while Cr 129 gives 128 >> 8 = 0 and becomes 128. Contrast 0.5 takes luma 255 to 127 * 0.5 + 128
// = 191.5, stored as 192. The array must stay below the two neutral tables, as it copies them and
// namespace-scope objects of one source file are initialised in the order they are defined.
const FxCase FX_CASES[] = {
    {"neutral clamps", {}, NEUTRAL_LUMA, NEUTRAL_CHROMA},
    {"saturation 0 is grey",
     {.saturation = 0},
     {},
     {{0, 255, 128, 128}, {16, 240, 128, 128}, {200, 60, 128, 128}}},
    {"saturation 0 with temperature shifts only",
     {.saturation = 0, .temperature = 1},
     {},
     {{0, 255, 110, 148}, {200, 60, 110, 148}}},
    {"temperature 1: Cb -18, Cr +20",
     {.temperature = 1},
     {{100, 100}},
     {{128, 128, 110, 148}, {20, 250, 16, 240}}},
    {"temperature 1 with warm: Cb -25, Cr +30",
     {.temperature = 1, .look = LOOK_WARM},
     {{100, 98}},  // contrast x 1.08: 97.76
     {{128, 128, 103, 158}}},
    {"temperature 0.25 rounds half away from zero",
     {.temperature = 0.25f},
     {},
     {{128, 128, 123, 133}}},
    {"temperature -0.5", {.temperature = -0.5f}, {}, {{128, 128, 137, 118}}},
    {"cool: Cb +9, Cr -6, contrast x 1.05",
     {.look = LOOK_COOL},
     {{100, 99}},  // 98.6
     {{128, 128, 137, 122}, {100, 100, 109, 94}}},
    {"warm saturation x 1.12",
     {.look = LOOK_WARM},
     {},
     {{100, 200, 89, 218}}},  // k 287: -31.4 and 80.7 floor to -32, 80
    {"noir cancels the temperature and greys",
     {.temperature = 1, .look = LOOK_NOIR},
     {{100, 93}, {0, 16}},  // contrast x 1.24: 93.28
     {{0, 255, 128, 128}, {128, 128, 128, 128}}},
    {"unknown look acts as none", {.look = 9}, NEUTRAL_LUMA, NEUTRAL_CHROMA},
    {"exposure 2", {.exposure_ev = 2}, {{50, 93}, {100, 187}, {200, 235}}, {}},
    {"exposure -5 acts as -2",
     {.exposure_ev = -5},
     {{100, 54}, {200, 107}, {255, 137}},
     {}},
    {"contrast 3 acts as 1.8",
     {.contrast = 3},
     {{100, 78}, {150, 168}, {20, 16}},
     {}},
    {"contrast 0.1 acts as 0.5, 191.5 rounds up",
     {.contrast = 0.1f},
     {{0, 64}, {255, 192}, {128, 128}},
     {}},
    {"saturation 0.5 floors negative products",
     {.saturation = 0.5f},
     {},
     {{0, 255, 64, 191}, {127, 129, 127, 128}}},
    {"saturation 3 acts as 2",
     {.saturation = 3},
     {},
     {{100, 200, 72, 240}, {0, 129, 16, 130}}},
    // NaN settings count as neutral; infinities clamp.
    {"exposure NaN", {.exposure_ev = NaN}, NEUTRAL_LUMA, NEUTRAL_CHROMA},
    {"contrast NaN", {.contrast = NaN}, NEUTRAL_LUMA, NEUTRAL_CHROMA},
    {"saturation NaN", {.saturation = NaN}, NEUTRAL_LUMA, NEUTRAL_CHROMA},
    {"temperature NaN", {.temperature = NaN}, NEUTRAL_LUMA, NEUTRAL_CHROMA},
    {"all NaN with warm",
     {NaN, NaN, NaN, NaN, 1, LOOK_WARM},
     {{100, 98}},
     {{128, 128, 121, 138}}},
    {"exposure +inf acts as 2", {.exposure_ev = INF}, {{100, 187}}, {}},
    {"exposure -inf acts as -2", {.exposure_ev = -INF}, {{200, 107}}, {}},
    {"contrast +inf acts as 1.8", {.contrast = INF}, {{100, 78}}, {}},
    {"contrast -inf acts as 0.5", {.contrast = -INF}, {{0, 64}}, {}},
    {"saturation +inf acts as 2",
     {.saturation = INF},
     {},
     {{100, 200, 72, 240}}},
    {"saturation -inf acts as 0",
     {.saturation = -INF},
     {},
     {{0, 255, 128, 128}}},
    {"temperature -inf acts as -1",
     {.temperature = -INF},
     {},
     {{128, 128, 146, 108}}},
};

// Lays the case's values out cyclically over a picture wide enough for every
// vector loop, with a stride gap that must stay as it is.
struct CasePicture {
  // The odd width leaves one chroma byte without a pair, and 211 - 203 leaves 8 gap bytes a row.
  static constexpr std::uint32_t W = 203, H = 4, STRIDE = 211;
  // 4 luma and 2 chroma rows of 211 bytes, 1266 in all. Whatever the constructor does not set
  // keeps 0xEE as a marker.
  Bytes bytes = Bytes(std::size_t(STRIDE) * H * 3 / 2, 0xEE);

  explicit CasePicture(const FxCase& c) {
    // Repeating the list along the row brings its values into the vector blocks as well as the
    // scalar tail.
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x)
        luma(x, y) = c.luma.empty() ? 128 : c.luma[x % c.luma.size()].first;
    for (std::uint32_t y = 0; y < H / 2; ++y)
      for (std::uint32_t p = 0; p < W / 2; ++p) {
        const auto& v = c.chroma.empty() ? NEUTRAL_CHROMA[3]
                                         : c.chroma[p % c.chroma.size()];
        chroma(2 * p, y) = v[0];
        chroma(2 * p + 1, y) = v[1];
      }
  }
  std::uint8_t& luma(std::uint32_t x, std::uint32_t y) {
    return bytes[std::size_t(y) * STRIDE + x];
  }
  // x counts bytes, not pairs: Cb of pair p is at 2 * p and Cr right after it.
  std::uint8_t& chroma(std::uint32_t x, std::uint32_t y) {
    return bytes[std::size_t(STRIDE) * H + std::size_t(y) * STRIDE + x];
  }
};

TEST(ApplyStudioFxTest, MapsTheCaseValuesOnEveryInstructionSet) {
  for (const core::SimdLevel level : core::available_simd_levels()) {
    for (const FxCase& c : FX_CASES) {
      SCOPED_TRACE(std::string(core::to_text(level)) + ": " +
                   std::string(c.name));
      CasePicture pic(c);
      ApplyStudioFx(level, pic.bytes.data(), pic.W, pic.H, pic.STRIDE, c.fx);
      for (std::uint32_t y = 0; y < pic.H; ++y) {
        for (std::uint32_t x = 0; x < pic.W; ++x) {
          const std::uint8_t want = c.luma.empty()
                                        ? pic.luma(x, y)
                                        : c.luma[x % c.luma.size()].second;
          ASSERT_EQ(pic.luma(x, y), want) << "luma x " << x << " y " << y;
        }
        // The gap bytes show whether a loop rounded its row up to a whole block.
        for (std::uint32_t x = pic.W; x < pic.STRIDE; ++x)
          ASSERT_EQ(pic.luma(x, y), 0xEE) << "gap x " << x;
      }
      for (std::uint32_t y = 0; y < pic.H / 2; ++y) {
        for (std::uint32_t p = 0; p < pic.W / 2 && !c.chroma.empty(); ++p) {
          const auto& v = c.chroma[p % c.chroma.size()];
          ASSERT_EQ(pic.chroma(2 * p, y), v[2]) << "Cb pair " << p;
          ASSERT_EQ(pic.chroma(2 * p + 1, y), v[3]) << "Cr pair " << p;
        }
        // The odd last column has no pair and stays, as does the gap.
        for (std::uint32_t x = pic.W - 1; x < pic.STRIDE; ++x)
          ASSERT_EQ(pic.chroma(x, y), 0xEE) << "chroma x " << x;
      }
    }
  }
}

// Random pictures and settings: every instruction set writes exactly the
// scalar reference's bytes, stride gaps included.
TEST(ApplyStudioFxTest, VectorLoopsMatchTheScalarReference) {
  const unsigned seed = 20261216;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ev(-3, 3), contrast(0.3f, 2.0f),
      saturation(-0.2f, 2.4f), temperature(-1.3f, 1.3f);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Widths run from 1 to 300 and heights from 1 to 9, so rows shorter than a vector block,
    // single rows and odd sizes can occur. The stride adds up to 69 gap bytes.
    const std::uint32_t w = 1 + rng() % 300;
    const std::uint32_t h = 1 + rng() % 9;
    const std::uint32_t stride = w + rng() % 70;
    // The look code drawn from rng() % 5 can also be 4, which is no known look.
    StudioFxSettings fx{
        ev(rng), contrast(rng),          saturation(rng), temperature(rng),
        1,       std::uint8_t(rng() % 5)};
    // With a random temperature a shift usually remains, so this mostly drives a gain of 0 with
    // shifts; the grey fill is reached through noir.
    if (round % 7 == 0) fx.saturation = 0;
    // The extra stride is spare space behind the picture. It is compared with the rest, so a write
    // past the last row fails the test.
    Bytes in(std::size_t(stride) * h * 3 / 2 + stride);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    // Every luma value on the first row, where it is wide enough.
    for (std::uint32_t x = 0; x < w && round % 2 == 0; ++x)
      in[x] = static_cast<std::uint8_t>(x + round);
    Bytes want = in;
    ApplyStudioFx(core::SimdLevel::Scalar, want.data(), w, h, stride, fx);
    for (const core::SimdLevel level : core::available_simd_levels()) {
      Bytes got = in;
      ApplyStudioFx(level, got.data(), w, h, stride, fx);
      ASSERT_EQ(got, want) << core::to_text(level) << " " << w << "x" << h
                           << " stride " << stride;
    }
  }
}

// The copy the present pipeline makes before the effects: row by row, or
// flipped left to right (luma columns, Cb, Cr pairs in their order), into a
// packed picture; a mirrored odd width leaves the last chroma byte alone.
Bytes copy_picture(const Bytes& in, std::uint32_t w, std::uint32_t h,
                   std::uint32_t stride, bool mirror, std::uint8_t fill) {
  // Bytes that the copy does not set keep fill: the spare ones at the end and, when mirrored, the
  // odd chroma column.
  Bytes out(std::size_t(w) * h * 3 / 2 + w, fill);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[std::size_t(y) * w + x] =
          in[std::size_t(y) * stride + (mirror ? w - 1 - x : x)];
  const std::size_t cin = std::size_t(stride) * h, cout = std::size_t(w) * h;
  const std::uint32_t pairs = w / 2;
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // With w 5, column 4 has no pair to mirror.
      if (mirror && x >= 2 * pairs) continue;
      // Pairs swap places while x % 2 keeps Cb before Cr. With w 5 there are 2 pairs, and x 0, 1,
      // 2, 3 read from 2, 3, 0, 1.
      const std::uint32_t from = mirror ? 2 * (pairs - 1 - x / 2) + x % 2 : x;
      out[cout + std::size_t(y) * w + x] =
          in[cin + std::size_t(y) * stride + from];
    }
  }
  return out;
}

// Copying with the effects in one pass writes the bytes of copying first and
// running the scalar reference on the copy, on every instruction set, and
// nothing past the packed picture.
TEST(CopyWithStudioFxTest, EqualsCopyingThenApplyingTheReference) {
  const unsigned seed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ev(-3, 3), contrast(0.3f, 2.0f),
      saturation(-0.2f, 2.4f), temperature(-1.3f, 1.3f);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint32_t w = 1 + rng() % 300;
    const std::uint32_t h = 1 + rng() % 9;
    const std::uint32_t stride = w + rng() % 70;
    const bool mirror = round % 2 == 1;
    StudioFxSettings fx{
        ev(rng), contrast(rng),          saturation(rng), temperature(rng),
        1,       std::uint8_t(rng() % 5)};
    if (round % 7 == 0) fx.saturation = 0;
    Bytes in(std::size_t(stride) * h * 3 / 2 + stride);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    Bytes want = copy_picture(in, w, h, stride, mirror, 0xEE);
    ApplyStudioFx(core::SimdLevel::Scalar, want.data(), w, h, w, fx);
    for (const core::SimdLevel level : core::available_simd_levels()) {
      // The same 0xEE as in want, so bytes the function must leave alone compare equal only if it
      // did leave them.
      Bytes got(want.size(), 0xEE);
      CopyWithStudioFx(level, in.data(), w, h, stride, got.data(), mirror, fx);
      ASSERT_EQ(got, want) << core::to_text(level) << " " << w << "x" << h
                           << " stride " << stride << " mirror " << mirror;
    }
  }
}

TEST(CopyWithStudioFxTest, LeavesDegeneratePicturesAlone) {
  // 8 by 4 at stride 8 takes 48 bytes, so 64 would hold the picture if a call went ahead.
  const Bytes in(64, 40);
  Bytes out(64, 7);
  // Each call breaks one condition. Neutral settings keep 40 as it is, so a picture written all
  // the same would replace 7s with 40s.
  CopyWithStudioFx(in.data(), 8, 4, 7, out.data(), false, {});  // stride < w
  CopyWithStudioFx(in.data(), 0, 4, 8, out.data(), true, {});
  CopyWithStudioFx(in.data(), 8, 0, 8, out.data(), false, {});
  CopyWithStudioFx(nullptr, 8, 4, 8, out.data(), false, {});
  // Nothing to compare for this one: the call just must not write through null.
  CopyWithStudioFx(in.data(), 8, 4, 8, nullptr, false, {});
  EXPECT_EQ(out, Bytes(64, 7));
}

TEST(ApplyStudioFxTest, LeavesDegeneratePicturesAlone) {
  // 7 lies below the lower limit of 16 for both luma and chroma, so even neutral settings would
  // change a byte they touched.
  Bytes pic(64, 7);
  ApplyStudioFx(pic.data(), 8, 4, 7, {});  // stride below width
  ApplyStudioFx(pic.data(), 0, 4, 8, {});
  ApplyStudioFx(nullptr, 8, 4, 8, {});
  EXPECT_EQ(pic, Bytes(64, 7));
}

}  // namespace
}  // namespace plugin::effects
