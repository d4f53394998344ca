/*
 * Recolours NV12 pictures, either in place or while copying them into a packed picture that may be
 * mirrored. PlanStudioFx first reduces the settings to a luma table, a chroma gain and two chroma
 * shifts. The public forms check the geometry, locate the chroma plane and call run_studio_fx,
 * which builds that plan once, picks row loops for the instruction set and walks the rows. The
 * scalar loops at the end set the bytes that the vector loops must reproduce, so a change to the
 * arithmetic has to be made in both.
 */
#include "plugin/effects/studio_fx.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plugin/effects/studio_fx_kernels.h"

namespace plugin::effects {

namespace {

// NaN would pass a clamp and make the integer conversions below undefined.
float clamp_or_neutral(float v, float lo, float hi, float neutral) {
  if (std::isnan(v)) return neutral;
  return std::clamp(v, lo, hi);
}

// Rounds half away from zero.
int round_to_int(float v) { return static_cast<int>(std::lround(v)); }

struct Rows {
  detail::RowFn luma;
  detail::RowFn chroma;
  detail::RowFn luma_mirrored;
  detail::RowFn chroma_mirrored;
};

Rows rows_for(core::SimdLevel level) {
  using namespace detail;
  switch (level) {
    case core::SimdLevel::Scalar:
      break;
#if defined(__x86_64__) || defined(__i386__)
    case core::SimdLevel::Sse2:
      return {luma_row_scalar, chroma_row_sse2, luma_mirrored_scalar,
              chroma_mirrored_sse2};
    case core::SimdLevel::Avx2:
      return {luma_row_avx2, chroma_row_avx2, luma_mirrored_avx2,
              chroma_mirrored_avx2};
    case core::SimdLevel::Avx512:
      return {luma_row_avx512, chroma_row_avx512, luma_mirrored_avx512,
              chroma_mirrored_avx512};
#else
    case core::SimdLevel::Sse2:
    case core::SimdLevel::Avx2:
    case core::SimdLevel::Avx512:
      break;  // never offered off x86
#endif
  }
  return {luma_row_scalar, chroma_row_scalar, luma_mirrored_scalar,
          chroma_mirrored_scalar};
}

// The integer form of the luma table (see StudioFxPlan). The table is a
// rounded, clamped affine map of v up to single-precision errors, so a
// fixed-point slope next to the exact one, with an offset chosen within the
// range every entry allows, reproduces it.
void plan_luma_form(StudioFxPlan& plan) {
  // Fixed point with 19 fraction bits. The 0.5 in the offset makes dropping the fraction round to
  // nearest. Neutral settings give slope 1 and offset 0.5, so mul0 is 524288 and add0 is 262144.
  constexpr std::int64_t unit = std::int64_t{1} << LUMA_FORM_SHIFT;
  const double slope = double(plan.gain) * double(plan.contrast);
  const double offset = 128.0 - 128.0 * double(plan.contrast) + 0.5;
  const std::int64_t mul0 = std::llround(slope * double(unit));
  const std::int64_t add0 = std::llround(offset * double(unit));
  for (int d = 0; d <= 16; ++d) {
    // Tries the nearest slope first, then steps outwards: 0, -1, +1, -2, +2, up to -8 and +8.
    const std::int64_t mul = mul0 + ((d & 1) ? -(d + 1) / 2 : d / 2);
    std::int64_t lo = INT64_MIN, hi = INT64_MAX;
    for (int v = 0; v < 256; ++v) {
      const std::int64_t t = plan.luma[v];
      // An entry above 16 needs v * mul + add to reach t * unit, and one below 235 needs it to
      // stay under (t + 1) * unit. Entries at 16 or 235 leave that side open because the final
      // clamp covers it. Neutral settings give lo 0 and hi 524287.
      if (t > 16) lo = std::max(lo, t * unit - v * mul);
      if (t < 235) hi = std::min(hi, (t + 1) * unit - 1 - v * mul);
    }
    if (lo > hi) continue;
    std::int64_t add = std::clamp(add0, lo, hi);
    // The vector loops take the carry out of the offset's low 16 bits by a
    // threshold that needs them non-zero.
    if ((add & 0xFFFF) == 0) add += add < hi ? 1 : -1;
    // The nudge can leave the range when lo equals hi, so it is checked again. In the neutral case
    // 262144 has zero low bits and becomes 262145, which passes.
    if (add < lo || add > hi || (add & 0xFFFF) == 0) continue;
    // They work in 16-bit lanes: the slope's high part times v, and the
    // sums above the low 16 bits, must fit.
    if ((mul >> 16) > 255 || ((255 * mul + add) >> 16) > 32767 ||
        (add >> 16) < -32768)
      continue;
    plan.luma_form = true;
    plan.luma_mul = static_cast<std::int32_t>(mul);
    plan.luma_add = static_cast<std::int32_t>(add);
    return;
  }
}

bool geometry_ok(const void* picture, std::uint32_t width,
                 std::uint32_t height, std::uint32_t stride) {
  return picture != nullptr && width != 0 && height != 0 && stride >= width;
}

// Both public forms: `dst_stride` is the stride in place, else the width.
void run_studio_fx(core::SimdLevel level, const std::uint8_t* source,
                   const std::uint8_t* src_chroma, std::uint32_t width,
                   std::uint32_t height, std::uint32_t source_stride,
                   std::uint8_t* destination, std::uint8_t* dst_chroma,
                   bool mirror, const StudioFxSettings& fx,
                   std::uint32_t dst_stride) {
  const StudioFxPlan plan = PlanStudioFx(fx);
  const Rows rows = rows_for(level);
  // In place, the mirrored loops would read bytes they had already overwritten. ApplyStudioFx
  // passes false for mirror, so they are picked only for copies.
  const detail::RowFn luma = mirror ? rows.luma_mirrored : rows.luma;
  const detail::RowFn chroma = mirror ? rows.chroma_mirrored : rows.chroma;
  // Whole Cb, Cr pairs only: a width of 203 gives 202 bytes.
  const std::size_t pairs_bytes = width & ~1u;
  // In place the odd byte is already where it belongs, and in a mirrored row it has no pair to
  // move with, so just a straight copy carries it over.
  const bool odd_byte = (width & 1) != 0 && !mirror && source != destination;
  const auto luma_row = [&](std::uint32_t y) {
    luma(plan, source + std::size_t(y) * source_stride,
         destination + std::size_t(y) * dst_stride, 0, width);
  };
  // A chroma row right after the luma rows it belongs to, while they are
  // still in the cache.
  for (std::uint32_t r = 0; r < height / 2; ++r) {
    luma_row(2 * r);
    luma_row(2 * r + 1);
    const std::uint8_t* from = src_chroma + std::size_t(r) * source_stride;
    std::uint8_t* to = dst_chroma + std::size_t(r) * dst_stride;
    if (plan.grey)
      std::fill_n(to, pairs_bytes, std::uint8_t{128});
    else
      chroma(plan, from, to, 0, pairs_bytes);
    if (odd_byte) to[width - 1] = from[width - 1];
  }
  // An odd last row has no chroma row: a height of 5 gives 2 chroma rows, and luma row 4 is done
  // here.
  if (height % 2 != 0) luma_row(height - 1);
}

}  // namespace

std::uint8_t LookFromLutTitle(std::string_view title) {
  const auto has = [&](std::string_view word) {
    return title.find(word) != std::string_view::npos;
  };
  if (has("Noir") || has("B&W")) return LOOK_NOIR;
  if (has("Warm")) return LOOK_WARM;
  if (has("Cool")) return LOOK_COOL;
  return LOOK_NONE;
}

StudioFxPlan PlanStudioFx(const StudioFxSettings& fx) {
  StudioFxPlan plan;
  // Clamped before the look scales them, so a look can push contrast past the setting's range: 1.8
  // with noir comes to 2.232.
  float c = clamp_or_neutral(fx.contrast, 0.5f, 1.8f, 1.0f);
  float s = clamp_or_neutral(fx.saturation, 0.0f, 2.0f, 1.0f);
  const float t = clamp_or_neutral(fx.temperature, -1.0f, 1.0f, 0.0f);
  const float ev = clamp_or_neutral(fx.exposure_ev, -2.0f, 2.0f, 0.0f);
  plan.gain = std::exp2(0.45f * ev);
  plan.cb_shift = round_to_int(-18.0f * t);
  plan.cr_shift = round_to_int(20.0f * t);
  switch (fx.look) {
    case LOOK_WARM:
      plan.cb_shift -= 7;
      plan.cr_shift += 10;
      c *= 1.08f;
      s *= 1.12f;
      break;
    case LOOK_COOL:
      plan.cb_shift += 9;
      plan.cr_shift -= 6;
      c *= 1.05f;
      break;
    // Drops the temperature's shifts too; otherwise saturation 0 would leave a tint and the grey
    // shortcut would not apply.
    case LOOK_NOIR:
      plan.cb_shift = 0;
      plan.cr_shift = 0;
      c *= 1.24f;
      s = 0;
      break;
    default:
      break;
  }
  plan.contrast = c;
  for (int v = 0; v < 256; ++v) {
    // The vector loops repeat these four single-precision steps exactly.
    const float x = (static_cast<float>(v) * plan.gain - 128.0f) * c + 128.0f;
    // Clamping before rounding cannot leave the range, as both limits are whole numbers. With
    // warm, 100 gives (100 - 128) * 1.08 + 128 = 97.76, stored as 98.
    plan.luma[v] =
        static_cast<std::uint8_t>(std::round(std::clamp(x, 16.0f, 235.0f)));
  }
  // A shortcut that changes no byte: a saturation of 0.001 or less rounds to a gain of 0 below,
  // and with zero shifts chroma_value then gives 128.
  plan.grey = s <= 0.001f && plan.cb_shift == 0 && plan.cr_shift == 0;
  plan.chroma_gain = round_to_int(256.0f * s);
  // Comes last because it reads the finished table, gain and contrast.
  plan_luma_form(plan);
  return plan;
}

void ApplyStudioFx(std::uint8_t* picture, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride,
                   const StudioFxSettings& fx) {
  ApplyStudioFx(core::best_simd_level(), picture, width, height, stride, fx);
}

void ApplyStudioFx(core::SimdLevel level, std::uint8_t* picture,
                   std::uint32_t width, std::uint32_t height,
                   std::uint32_t stride, const StudioFxSettings& fx) {
  if (!geometry_ok(picture, width, height, stride)) return;
  std::uint8_t* chroma = picture + std::size_t(stride) * height;
  run_studio_fx(level, picture, chroma, width, height, stride, picture, chroma,
                false, fx, stride);
}

void CopyWithStudioFx(const std::uint8_t* source, std::uint32_t width,
                      std::uint32_t height, std::uint32_t source_stride,
                      std::uint8_t* destination, bool mirror,
                      const StudioFxSettings& fx) {
  CopyWithStudioFx(core::best_simd_level(), source, width, height,
                   source_stride, destination, mirror, fx);
}

void CopyWithStudioFx(core::SimdLevel level, const std::uint8_t* source,
                      std::uint32_t width, std::uint32_t height,
                      std::uint32_t source_stride, std::uint8_t* destination,
                      bool mirror, const StudioFxSettings& fx) {
  if (!geometry_ok(source, width, height, source_stride) ||
      destination == nullptr)
    return;
  // The source's chroma follows full strides, gaps included, but the packed destination's follows
  // width * height bytes.
  run_studio_fx(level, source, source + std::size_t(source_stride) * height,
                width, height, source_stride, destination,
                destination + std::size_t(width) * height, mirror, fx, width);
}

void CopyWithStudioFx(const std::uint8_t* luma, const std::uint8_t* chroma,
                      std::uint32_t width, std::uint32_t height,
                      std::uint32_t source_stride, std::uint8_t* destination,
                      bool mirror, const StudioFxSettings& fx) {
  if (!geometry_ok(luma, width, height, source_stride) || chroma == nullptr ||
      destination == nullptr)
    return;
  run_studio_fx(core::best_simd_level(), luma, chroma, width, height,
                source_stride, destination,
                destination + std::size_t(width) * height, mirror, fx, width);
}

namespace detail {

void luma_row_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) dst[i] = plan.luma[src[i]];
}

void luma_mirrored_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from,
                          std::size_t n) {
  // n must be the whole row even when from is above 0, as the source is counted from the row's
  // end: with n 203, dst[192] takes src[10].
  for (std::size_t i = from; i < n; ++i) dst[i] = plan.luma[src[n - 1 - i]];
}

namespace {

// >> on a negative int floors (C++20), as the pairs need.
std::uint8_t chroma_value(const StudioFxPlan& plan, std::uint8_t v,
                          int shift) {
  // Warm turns a Cb of 100 into 89: -28 * 287 is -8036, which floors to -32, then -7 and +128 are
  // added. A division would truncate to -31.
  const int out = ((plan.chroma_gain * (int(v) - 128)) >> 8) + shift + 128;
  return static_cast<std::uint8_t>(std::clamp(out, 16, 240));
}

}  // namespace

void chroma_row_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                       std::uint8_t* dst, std::size_t from, std::size_t n) {
  // An even start keeps Cb under cb_shift; a lone last byte is left unwritten.
  for (std::size_t i = from; i + 1 < n; i += 2) {
    dst[i] = chroma_value(plan, src[i], plan.cb_shift);
    dst[i + 1] = chroma_value(plan, src[i + 1], plan.cr_shift);
  }
}

void chroma_mirrored_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                            std::uint8_t* dst, std::size_t from,
                            std::size_t n) {
  const std::size_t pairs = n / 2;
  for (std::size_t k = from / 2; k < pairs; ++k) {
    // Pairs are reversed but the bytes inside them are not, so Cb stays first. With n 202, pair 0
    // reads from byte 200.
    const std::uint8_t* s = src + 2 * (pairs - 1 - k);
    dst[2 * k] = chroma_value(plan, s[0], plan.cb_shift);
    dst[2 * k + 1] = chroma_value(plan, s[1], plan.cr_shift);
  }
}

}  // namespace detail

}  // namespace plugin::effects
