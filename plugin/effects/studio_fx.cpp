#include "plugin/effects/studio_fx.h"

#include <algorithm>
#include <cmath>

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
};

Rows rows_for(core::SimdLevel level) {
  switch (level) {
    case core::SimdLevel::Scalar:
      break;
#if defined(__x86_64__) || defined(__i386__)
    case core::SimdLevel::Sse2:
      return {detail::luma_row_scalar, detail::chroma_row_sse2};
    case core::SimdLevel::Avx2:
      return {detail::luma_row_avx2, detail::chroma_row_avx2};
    case core::SimdLevel::Avx512:
      return {detail::luma_row_avx512, detail::chroma_row_avx512};
#else
    case core::SimdLevel::Sse2:
    case core::SimdLevel::Avx2:
    case core::SimdLevel::Avx512:
      break;  // never offered off x86
#endif
  }
  return {detail::luma_row_scalar, detail::chroma_row_scalar};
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
    plan.luma[v] =
        static_cast<std::uint8_t>(std::round(std::clamp(x, 16.0f, 235.0f)));
  }
  plan.grey = s <= 0.001f && plan.cb_shift == 0 && plan.cr_shift == 0;
  plan.chroma_gain = round_to_int(256.0f * s);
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
  if (picture == nullptr || width == 0 || height == 0 || stride < width) return;
  const StudioFxPlan plan = PlanStudioFx(fx);
  const Rows rows = rows_for(level);
  for (std::uint32_t y = 0; y < height; ++y)
    rows.luma(plan, picture + std::size_t(y) * stride, 0, width);

  std::uint8_t* chroma = picture + std::size_t(stride) * height;
  const std::size_t pairs_bytes = width & ~1u;
  for (std::uint32_t y = 0; y < height / 2; ++y) {
    std::uint8_t* row = chroma + std::size_t(y) * stride;
    if (plan.grey)
      std::fill_n(row, pairs_bytes, std::uint8_t{128});
    else
      rows.chroma(plan, row, 0, pairs_bytes);
  }
}

namespace detail {

void luma_row_scalar(const StudioFxPlan& plan, std::uint8_t* row,
                     std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < n; ++i) row[i] = plan.luma[row[i]];
}

void chroma_row_scalar(const StudioFxPlan& plan, std::uint8_t* row,
                       std::size_t from, std::size_t n) {
  // >> on a negative int floors (C++20), as the pairs need.
  const auto one = [&](std::uint8_t v, int shift) {
    const int out = ((plan.chroma_gain * (int(v) - 128)) >> 8) + shift + 128;
    return static_cast<std::uint8_t>(std::clamp(out, 16, 240));
  };
  for (std::size_t i = from; i + 1 < n; i += 2) {
    row[i] = one(row[i], plan.cb_shift);
    row[i + 1] = one(row[i + 1], plan.cr_shift);
  }
}

}  // namespace detail

}  // namespace plugin::effects
