// The vector row loops of the studio effects. Luma: AVX2 evaluates the
// table's single-precision formula on every byte (exactly the same
// operations, so the same results), AVX-512 looks the table up with byte
// permutes; with SSE2 alone the scalar table lookup is faster than four-lane
// arithmetic. Chroma: 16-bit lanes, with the product's floor shift rebuilt
// from its high and low halves.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "plugin/effects/studio_fx_kernels.h"

namespace plugin::effects::detail {

namespace {

// Cb in the even 16-bit lanes, Cr in the odd ones.
int pair_offsets(const StudioFxPlan& plan) {
  return static_cast<int>((static_cast<unsigned>(plan.cr_shift + 128) << 16) |
                          static_cast<unsigned>(plan.cb_shift + 128));
}

// (gain * (v - 128)) >> 8 for 16-bit `d` = v - 128: the product needs 32
// bits, its floor shift is (high << 8) | (low >> 8) and fits 16 again.
__attribute__((target("sse2"))) inline __m128i sse2_scale(__m128i d,
                                                          __m128i gain) {
  return _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(d, gain), 8),
                      _mm_srli_epi16(_mm_mullo_epi16(d, gain), 8));
}

// Rounding by adding 0.5 and truncating equals rounding half away from zero
// here: the value is positive, and below 256 its sum with 0.5 either stays
// exact or crosses a power of two, where the floor is that power either way.
__attribute__((target("avx2"))) inline __m256i avx2_luma8(__m128i bytes8,
                                                          __m256 gain,
                                                          __m256 c) {
  __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes8));
  x = _mm256_mul_ps(x, gain);
  x = _mm256_sub_ps(x, _mm256_set1_ps(128.0f));
  x = _mm256_mul_ps(x, c);
  x = _mm256_add_ps(x, _mm256_set1_ps(128.0f));
  x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(16.0f)),
                    _mm256_set1_ps(235.0f));
  return _mm256_cvttps_epi32(_mm256_add_ps(x, _mm256_set1_ps(0.5f)));
}

__attribute__((target("avx2"))) inline __m256i avx2_scale(__m256i d,
                                                          __m256i gain) {
  return _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epi16(d, gain), 8),
                         _mm256_srli_epi16(_mm256_mullo_epi16(d, gain), 8));
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i avx512_scale(
    __m512i d, __m512i gain) {
  return _mm512_or_si512(_mm512_slli_epi16(_mm512_mulhi_epi16(d, gain), 8),
                         _mm512_srli_epi16(_mm512_mullo_epi16(d, gain), 8));
}

// Eight Cb, Cr values in 16-bit lanes: scaled around 128, shifted, clamped.
__attribute__((target("sse2"))) inline __m128i sse2_chroma8(__m128i v,
                                                            __m128i gain,
                                                            __m128i offset) {
  const __m128i r = _mm_add_epi16(
      sse2_scale(_mm_sub_epi16(v, _mm_set1_epi16(128)), gain), offset);
  return _mm_min_epi16(_mm_max_epi16(r, _mm_set1_epi16(16)),
                       _mm_set1_epi16(240));
}

// Sixteen chroma bytes the same way, widened to 16-bit lanes.
__attribute__((target("avx2"))) inline __m256i avx2_chroma16(__m128i bytes16,
                                                             __m256i gain,
                                                             __m256i offset) {
  const __m256i v = _mm256_cvtepu8_epi16(bytes16);
  const __m256i r = _mm256_add_epi16(
      avx2_scale(_mm256_sub_epi16(v, _mm256_set1_epi16(128)), gain), offset);
  return _mm256_min_epi16(_mm256_max_epi16(r, _mm256_set1_epi16(16)),
                          _mm256_set1_epi16(240));
}

}  // namespace

__attribute__((target("sse2"))) void chroma_row_sse2(const StudioFxPlan& plan,
                                                     std::uint8_t* row,
                                                     std::size_t from,
                                                     std::size_t n) {
  const __m128i gain = _mm_set1_epi16(static_cast<short>(plan.chroma_gain));
  const __m128i offset = _mm_set1_epi32(pair_offsets(plan));
  const __m128i zero = _mm_setzero_si128();
  std::size_t i = from;
  for (; i + 16 <= n; i += 16) {
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i out = _mm_packus_epi16(
        sse2_chroma8(_mm_unpacklo_epi8(b, zero), gain, offset),
        sse2_chroma8(_mm_unpackhi_epi8(b, zero), gain, offset));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), out);
  }
  chroma_row_scalar(plan, row, i, n);
}

__attribute__((target("avx2"))) void luma_row_avx2(const StudioFxPlan& plan,
                                                   std::uint8_t* row,
                                                   std::size_t from,
                                                   std::size_t n) {
  const __m256 gain = _mm256_set1_ps(plan.gain);
  const __m256 c = _mm256_set1_ps(plan.contrast);
  // packus works within 128-bit lanes; this puts the dwords back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t i = from;
  for (; i + 32 <= n; i += 32) {
    const __m128i b0 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i b1 =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 16));
    const __m256i r0 = avx2_luma8(b0, gain, c);
    const __m256i r1 = avx2_luma8(_mm_srli_si128(b0, 8), gain, c);
    const __m256i r2 = avx2_luma8(b1, gain, c);
    const __m256i r3 = avx2_luma8(_mm_srli_si128(b1, 8), gain, c);
    const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(r0, r1),
                                               _mm256_packus_epi32(r2, r3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i),
                        _mm256_permutevar8x32_epi32(packed, order));
  }
  luma_row_scalar(plan, row, i, n);
}

__attribute__((target("avx2"))) void chroma_row_avx2(const StudioFxPlan& plan,
                                                     std::uint8_t* row,
                                                     std::size_t from,
                                                     std::size_t n) {
  const __m256i gain = _mm256_set1_epi16(static_cast<short>(plan.chroma_gain));
  const __m256i offset = _mm256_set1_epi32(pair_offsets(plan));
  std::size_t i = from;
  for (; i + 32 <= n; i += 32) {
    const __m256i a = avx2_chroma16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i)), gain,
        offset);
    const __m256i b = avx2_chroma16(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i + 16)), gain,
        offset);
    // packus interleaves the 128-bit lanes of a and b; put them in order.
    const __m256i out =
        _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i), out);
  }
  chroma_row_scalar(plan, row, i, n);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void luma_row_avx512(
    const StudioFxPlan& plan, std::uint8_t* row, std::size_t from,
    std::size_t n) {
  const __m512i t0 = _mm512_loadu_si512(plan.luma.data());
  const __m512i t1 = _mm512_loadu_si512(plan.luma.data() + 64);
  const __m512i t2 = _mm512_loadu_si512(plan.luma.data() + 128);
  const __m512i t3 = _mm512_loadu_si512(plan.luma.data() + 192);
  std::size_t i = from;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = _mm512_loadu_si512(row + i);
    // Each permute covers 128 entries by the low 7 bits; bit 7 picks one.
    const __m512i low = _mm512_permutex2var_epi8(t0, v, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(
        row + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high));
  }
  luma_row_scalar(plan, row, i, n);
}

__attribute__((target("avx512f,avx512bw"))) void chroma_row_avx512(
    const StudioFxPlan& plan, std::uint8_t* row, std::size_t from,
    std::size_t n) {
  const __m512i gain = _mm512_set1_epi16(static_cast<short>(plan.chroma_gain));
  const __m512i offset = _mm512_set1_epi32(pair_offsets(plan));
  std::size_t i = from;
  for (; i + 32 <= n; i += 32) {
    const __m512i v = _mm512_cvtepu8_epi16(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
    const __m512i r = _mm512_add_epi16(
        avx512_scale(_mm512_sub_epi16(v, _mm512_set1_epi16(128)), gain),
        offset);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + i),
                        _mm512_cvtepi16_epi8(_mm512_min_epi16(
                            _mm512_max_epi16(r, _mm512_set1_epi16(16)),
                            _mm512_set1_epi16(240))));
  }
  chroma_row_scalar(plan, row, i, n);
}

}  // namespace plugin::effects::detail

#endif
