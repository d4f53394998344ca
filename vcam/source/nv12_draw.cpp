/*
 * Fills an NV12 buffer with a copied or scaled frame or with one of two drawn pictures. Frames of
 * equal size are copied; otherwise ScaleNearest maps rows and columns by truncating division, luma
 * first and then chroma at half size, and hands each new source row to ScaleRow. That uses the
 * widening loops for an exact 2:3 ratio and a column map for other ratios. In both buffers chroma
 * starts at stride times height.
 */
#include "vcam/source/nv12_draw.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <vector>

namespace vantorelix::winmf {

namespace {

// The common case, 1280 -> 1920 (2 source units to 3): units a b -> a a b,
// for bytes (luma) or byte pairs (chroma). Returns the output units done.
std::uint32_t Widen2To3Scalar(const std::uint8_t* s, std::uint8_t* d,
                              std::uint32_t dw, std::uint32_t unit) {
  std::uint32_t x = 0;
  if (unit == 1) {
    for (; x + 3 <= dw; x += 3, s += 2) {
      d[x] = s[0];
      d[x + 1] = s[0];
      d[x + 2] = s[1];
    }
  } else {
    for (; x + 3 <= dw; x += 3, s += 4) {
      std::memcpy(d + 2 * x, s, 2);
      std::memcpy(d + 2 * x + 2, s, 2);
      std::memcpy(d + 2 * x + 4, s + 2, 2);
    }
  }
  return x;
}

#if defined(__x86_64__)
__attribute__((target("ssse3"))) std::uint32_t Widen2To3Ssse3(
    const std::uint8_t* s, std::uint8_t* d, std::uint32_t dw,
    std::uint32_t unit, std::uint32_t src_units) {
  // 16 source bytes make 24 output bytes.
  const __m128i lo =
      unit == 1 ? _mm_setr_epi8(0, 0, 1, 2, 2, 3, 4, 4, 5, 6, 6, 7, 8, 8, 9, 10)
                : _mm_setr_epi8(0, 1, 0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9);
  // Only the low eight bytes of this shuffle are stored, so its zero indices are filler. For luma,
  // source byte 10 is a doubled one and straddles the masks, ending lo and starting hi.
  const __m128i hi = unit == 1 ? _mm_setr_epi8(10, 11, 12, 12, 13, 14, 14, 15,
                                               0, 0, 0, 0, 0, 0, 0, 0)
                               : _mm_setr_epi8(10, 11, 12, 13, 12, 13, 14, 15,
                                               0, 0, 0, 0, 0, 0, 0, 0);
  // Luma makes 24 units from 16, chroma 12 from 8. Both outputs are multiples of three, so the
  // returned x ends on a whole group and the caller finds its source unit as x / 3 * 2.
  const std::uint32_t per_block = 24 / unit;  // output units per 16 bytes
  const std::uint32_t src_per_block = 16 / unit;
  std::uint32_t x = 0, sx = 0;
  // The second test keeps the 16-byte load inside the source row.
  for (; x + per_block <= dw && sx + src_per_block <= src_units;
       x += per_block, sx += src_per_block) {
    __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + sx * unit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * unit),
                     _mm_shuffle_epi8(v, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x * unit + 16),
                     _mm_shuffle_epi8(v, hi));
  }
  return x;
}
#endif

// One output row of `dw` units from a source row of `sw` units, unit x
// taking source unit map[x].
void ScaleRow(const std::uint8_t* s, std::uint8_t* d, std::uint32_t sw,
              std::uint32_t dw, std::uint32_t unit,
              const std::vector<std::uint32_t>& map) {
  std::uint32_t x = 0;
  // Cross-multiplying in 64 bits tests for exactly 2:3 without rounding or overflow. A match makes
  // dw a multiple of three, so the scalar loop finishes the row and the map loops do nothing. For
  // luma 1000 to 1500, 62 vector blocks write 1488 bytes and the scalar loop makes the last 12
  // from source byte 992 on.
  if (std::uint64_t{sw} * 3 == std::uint64_t{dw} * 2) {
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) x = Widen2To3Ssse3(s, d, dw, unit, sw);
#endif
    // Whole groups of three from where the vector loop stopped.
    x += Widen2To3Scalar(s + std::size_t{x} / 3 * 2 * unit,
                         d + std::size_t{x} * unit, dw - x, unit);
  }
  if (unit == 1) {
    for (; x < dw; ++x) d[x] = s[map[x]];
  } else {
    for (; x < dw; ++x) std::memcpy(d + 2 * x, s + 2 * map[x], 2);
  }
}

void ScaleNearest(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                  std::uint32_t ss, std::uint8_t* dst, std::uint32_t dw,
                  std::uint32_t dh, std::uint32_t dp) {
  const std::uint8_t* src_uv = src + std::size_t{ss} * sh;
  std::uint8_t* dst_uv = dst + std::size_t{dp} * dh;
  // Each output column's source column, computed once for all rows.
  thread_local std::vector<std::uint32_t> luma_x, chroma_x;
  luma_x.resize(dw);
  for (std::uint32_t x = 0; x < dw; ++x)
    luma_x[x] = static_cast<std::uint32_t>(std::uint64_t{x} * sw / dw);
  // Chroma is mapped in Cb/Cr pairs from the halved widths: going from 640 pairs to 960, pair 4
  // takes 4 * 640 / 960 = 2.
  const std::uint32_t half_dw = dw / 2, half_sw = sw / 2;
  chroma_x.resize(half_dw);
  for (std::uint32_t i = 0; i < half_dw; ++i)
    chroma_x[i] =
        static_cast<std::uint32_t>(std::uint64_t{i} * half_sw / half_dw);
  // An output row whose source row is the previous one's is that row again.
  std::size_t prev = SIZE_MAX;
  // Rows go top to bottom because a repeat copies the row just written. 720 to 1080 takes source
  // rows 0, 0, 1, 2, 2, 3, so one row in three is a copy. SIZE_MAX matches no source row, which
  // keeps row 0 from reading before the buffer.
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::size_t sy = static_cast<std::size_t>(std::uint64_t{y} * sh / dh);
    std::uint8_t* d = dst + std::size_t{y} * dp;
    if (sy == prev)
      std::memcpy(d, d - dp, dw);
    else
      ScaleRow(src + ss * sy, d, sw, dw, 1, luma_x);
    prev = sy;
  }
  const std::uint32_t half_dh = dh / 2, half_sh = sh / 2;
  // Reset so that the first chroma row is scaled, not copied from the last luma row.
  prev = SIZE_MAX;
  for (std::uint32_t y = 0; y < half_dh; ++y) {
    const std::size_t sy =
        static_cast<std::size_t>(std::uint64_t{y} * half_sh / half_dh);
    std::uint8_t* d = dst_uv + std::size_t{y} * dp;
    if (sy == prev)
      std::memcpy(d, d - dp, std::size_t{half_dw} * 2);
    else
      ScaleRow(src_uv + ss * sy, d, half_sw, half_dw, 2, chroma_x);
    prev = sy;
  }
}

}  // namespace

void CopyOrScaleNv12(const std::uint8_t* src, std::uint32_t sw,
                     std::uint32_t sh, std::uint32_t ss, std::uint8_t* dst,
                     std::uint32_t dw, std::uint32_t dh, std::uint32_t dp) {
  const std::uint8_t* src_uv = src + std::size_t{ss} * sh;
  std::uint8_t* dst_uv = dst + std::size_t{dp} * dh;
  if (sw == dw && sh == dh) {
    // With equal strides one copy takes both planes, row padding included; the row loops below
    // leave the destination's padding untouched.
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
  ScaleNearest(src, sw, sh, ss, dst, dw, dh, dp);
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
  // Both are divisors below.
  if (w == 0 || h == 0) return;
  const std::uint64_t x0 = (counter * 10) % w;
  // The stripe is clipped at the right edge, not wrapped: with w 1280, counter 127 gives columns
  // 1270 to 1279.
  const std::uint32_t stripe_end =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(x0 + 18, w));
  const std::uint32_t bar = w / 6;
  for (std::uint32_t j = 0; j < h; ++j) {
    std::uint8_t* row = dst + std::size_t{j} * pitch;
    // Luma climbs from 26 to at most 45, as j stays below h. The bars and then the stripe
    // overwrite it, so this order matters.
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
      // An odd width ends on a Cb byte with no room for its Cr.
      if (i + 1 < w) row[i + 1] = in_stripe ? 92 : 122;
    }
  }
}

}  // namespace vantorelix::winmf
