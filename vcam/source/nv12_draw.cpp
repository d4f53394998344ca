#include "vcam/source/nv12_draw.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantorelix::winmf {

void CopyOrScaleNv12(const std::uint8_t* src, std::uint32_t sw,
                     std::uint32_t sh, std::uint32_t ss, std::uint8_t* dst,
                     std::uint32_t dw, std::uint32_t dh, std::uint32_t dp) {
  const std::uint8_t* src_uv = src + std::size_t{ss} * sh;
  std::uint8_t* dst_uv = dst + std::size_t{dp} * dh;
  if (sw == dw && sh == dh) {
    if (ss == dp) {
      std::memcpy(dst, src, std::size_t{dp} * dh * 3 / 2);
      return;
    }
    for (std::uint32_t y = 0; y < dh; ++y)
      std::memcpy(dst + std::size_t{y} * dp, src + std::size_t{y} * ss, dw);
    for (std::uint32_t y = 0; y < dh / 2; ++y)
      std::memcpy(dst_uv + std::size_t{y} * dp, src_uv + std::size_t{y} * ss,
                  dw);
    return;
  }
  // Each output column's source column, computed once for all rows.
  thread_local std::vector<std::uint32_t> luma_x, chroma_x;
  luma_x.resize(dw);
  for (std::uint32_t x = 0; x < dw; ++x)
    luma_x[x] = static_cast<std::uint32_t>(std::uint64_t{x} * sw / dw);
  const std::uint32_t half_dw = dw / 2, half_sw = sw / 2;
  chroma_x.resize(half_dw);
  for (std::uint32_t i = 0; i < half_dw; ++i)
    chroma_x[i] = 2 * static_cast<std::uint32_t>(std::uint64_t{i} * half_sw /
                                                 half_dw);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint8_t* s =
        src + std::size_t{ss} * static_cast<std::size_t>(std::uint64_t{y} * sh / dh);
    std::uint8_t* d = dst + std::size_t{y} * dp;
    for (std::uint32_t x = 0; x < dw; ++x) d[x] = s[luma_x[x]];
  }
  const std::uint32_t half_dh = dh / 2, half_sh = sh / 2;
  for (std::uint32_t y = 0; y < half_dh; ++y) {
    const std::uint8_t* s =
        src_uv + std::size_t{ss} * static_cast<std::size_t>(
                                        std::uint64_t{y} * half_sh / half_dh);
    std::uint8_t* d = dst_uv + std::size_t{y} * dp;
    for (std::uint32_t i = 0; i < half_dw; ++i) {
      d[2 * i] = s[chroma_x[i]];
      d[2 * i + 1] = s[chroma_x[i] + 1];
    }
  }
}

void DrawSlate(std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
               std::uint32_t pitch) {
  for (std::uint32_t y = 0; y < h; ++y)
    std::memset(dst + std::size_t{y} * pitch, 18, w);
  if (h < 2) return;
  std::uint8_t* uv = dst + std::size_t{pitch} * h;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    std::memset(uv + std::size_t{y} * pitch, 128, w);
}

void DrawPlaceholder(std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                     std::uint32_t pitch, std::uint64_t counter) {
  if (w == 0 || h == 0) return;
  const std::uint64_t x0 = (counter * 10) % w;
  const std::uint32_t stripe_end =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(x0 + 18, w));
  const std::uint32_t bar = w / 6;
  for (std::uint32_t j = 0; j < h; ++j) {
    std::uint8_t* row = dst + std::size_t{j} * pitch;
    std::memset(row, static_cast<int>(26 + std::uint64_t{j} * 20 / h), w);
    if (j < 24)
      for (std::uint32_t k = 0; k < 6; ++k)
        std::memset(row + k * bar, static_cast<int>(60 + 28 * k), bar);
    // The stripe runs the full height, over the bars too.
    std::memset(row + x0, 178, stripe_end - x0);
  }
  std::uint8_t* uv = dst + std::size_t{pitch} * h;
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    std::uint8_t* row = uv + std::size_t{j} * pitch;
    for (std::uint32_t i = 0; i < w; i += 2) {
      bool in_stripe = i >= x0 && i < x0 + 18;
      row[i] = in_stripe ? 168 : 136;
      if (i + 1 < w) row[i + 1] = in_stripe ? 92 : 122;
    }
  }
}

}  // namespace vantorelix::winmf
