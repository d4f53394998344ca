// The vector row loops of the studio effects. Luma: AVX2 evaluates the
// plan's integer form of the table in 16-bit lanes, with few shuffles (and,
// when the plan found none, the table's single-precision formula on every
// byte, in exactly the same operations); AVX-512 looks the table up with byte
// permutes; with SSE2 alone the scalar table lookup is faster than
// four-lane arithmetic. Chroma: v - 128 in the high byte of a 16-bit lane,
// so that the high half of its product with the gain is the floor shift.
// Mirrored rows are loaded from the far end and reversed in registers.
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

// ---- SSE2

// Reverses the eight 16-bit pairs of a block.
__attribute__((target("sse2"))) inline __m128i sse2_reverse_pairs(__m128i v) {
  v = _mm_shufflelo_epi16(v, 0x1B);
  v = _mm_shufflehi_epi16(v, 0x1B);
  return _mm_shuffle_epi32(v, 0x4E);
}

// ((gain * (v - 128)) >> 8) + offset, clamped to 16..240, for 16 bytes:
// (v - 128) << 8 times the gain has the floor shift as its high half.
__attribute__((target("sse2"))) inline __m128i sse2_chroma16(__m128i v,
                                                             __m128i gain,
                                                             __m128i offset) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_xor_si128(v, _mm_set1_epi8(char(0x80)));
  const __m128i lo = _mm_add_epi16(
      _mm_mulhi_epi16(_mm_unpacklo_epi8(zero, d), gain), offset);
  const __m128i hi = _mm_add_epi16(
      _mm_mulhi_epi16(_mm_unpackhi_epi8(zero, d), gain), offset);
  return _mm_min_epu8(_mm_max_epu8(_mm_packus_epi16(lo, hi), _mm_set1_epi8(16)),
                      _mm_set1_epi8(char(240)));
}

template <bool Mirror>
__attribute__((target("sse2"))) inline void sse2_chroma_row(
    const StudioFxPlan& plan, const std::uint8_t* src, std::uint8_t* dst,
    std::size_t from, std::size_t n) {
  const __m128i gain = _mm_set1_epi16(static_cast<short>(plan.chroma_gain));
  const __m128i offset = _mm_set1_epi32(pair_offsets(plan));
  std::size_t i = from;
  for (; i + 16 <= n; i += 16) {
    __m128i v;
    if constexpr (Mirror) {
      v = sse2_reverse_pairs(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - i - 16)));
    } else {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     sse2_chroma16(v, gain, offset));
  }
  if constexpr (Mirror)
    chroma_mirrored_scalar(plan, src, dst, i, n);
  else
    chroma_row_scalar(plan, src, dst, i, n);
}

// ---- AVX2

// Reverses the bytes of a 32-byte block: within each 128-bit lane,
// then the lanes swapped.
__attribute__((target("avx2"))) inline __m256i avx2_reverse(__m256i v,
                                                            __m256i pattern) {
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, pattern), 0x4E);
}

__attribute__((target("avx2"))) inline __m256i avx2_byte_reversal() {
  return _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
                          15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
}

// 32 bytes with their 128-bit halves swapped; two loads are cheaper than a
// cross-lane permute.
__attribute__((target("avx2"))) inline __m256i avx2_load_swapped(
    const std::uint8_t* p) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 1);
}

template <bool Mirror>
__attribute__((target("avx2"))) inline __m256i avx2_load(
    const std::uint8_t* src, std::size_t i, std::size_t n, __m256i pattern) {
  if constexpr (Mirror) {
    return avx2_reverse(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + n - i - 32)),
        pattern);
  } else {
    (void)pattern;
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
  }
}

// Sixteen luma values of the integer form, v in 16-bit lanes. With the
// slope A = a1 * 2^16 + a0 and the offset B = b1 * 2^16 + b0, v * A + B =
// (v * a1 + hi(v * a0) + b1 + carry) * 2^16 + low bits, where the carry
// comes from adding b0 to lo(v * a0): it is 1 exactly when lo(v * a0) >=
// 2^16 - b0. The low bits never reach the shift's result.
struct LumaForm {
  __m256i a1, a0, b1, threshold;
};

__attribute__((target("avx2"))) inline __m256i avx2_luma_form16(
    __m256i v, const LumaForm& f) {
  const __m256i lo = _mm256_mullo_epi16(v, f.a0);
  const __m256i carry =  // all ones where there is one
      _mm256_cmpeq_epi16(_mm256_max_epu16(lo, f.threshold), lo);
  const __m256i product_high = _mm256_add_epi16(_mm256_mullo_epi16(v, f.a1),
                                                _mm256_mulhi_epu16(v, f.a0));
  const __m256i high = _mm256_add_epi16(product_high, f.b1);
  return _mm256_srai_epi16(_mm256_sub_epi16(high, carry),
                           LUMA_FORM_SHIFT - 16);
}

template <bool Mirror>
__attribute__((target("avx2"))) void avx2_luma_form_row(
    const StudioFxPlan& plan, const std::uint8_t* src, std::uint8_t* dst,
    std::size_t from, std::size_t n) {
  const auto mul = static_cast<std::uint32_t>(plan.luma_mul);
  const auto add = static_cast<std::uint32_t>(plan.luma_add);
  const LumaForm form{
      _mm256_set1_epi16(static_cast<short>(mul >> 16)),
      _mm256_set1_epi16(static_cast<short>(mul & 0xFFFF)),
      _mm256_set1_epi16(static_cast<short>(plan.luma_add >> 16)),
      _mm256_set1_epi16(static_cast<short>(0x10000 - (add & 0xFFFF)))};
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo_clamp = _mm256_set1_epi8(16);
  const __m256i hi_clamp = _mm256_set1_epi8(char(235));
  // Mirrored, the lanes are swapped on loading and the bytes reversed
  // within them as they are widened.
  const __m256i widen_lo = _mm256_setr_epi8(
      15, -1, 14, -1, 13, -1, 12, -1, 11, -1, 10, -1, 9, -1, 8, -1,  //
      15, -1, 14, -1, 13, -1, 12, -1, 11, -1, 10, -1, 9, -1, 8, -1);
  const __m256i widen_hi = _mm256_setr_epi8(
      7, -1, 6, -1, 5, -1, 4, -1, 3, -1, 2, -1, 1, -1, 0, -1,  //
      7, -1, 6, -1, 5, -1, 4, -1, 3, -1, 2, -1, 1, -1, 0, -1);
  std::size_t i = from;
  for (; i + 32 <= n; i += 32) {
    // Widening and packing both work within 128-bit lanes, so the bytes
    // come back in order.
    __m256i lo, hi;
    if constexpr (Mirror) {
      const __m256i v = avx2_load_swapped(src + n - i - 32);
      lo = _mm256_shuffle_epi8(v, widen_lo);
      hi = _mm256_shuffle_epi8(v, widen_hi);
    } else {
      const __m256i v =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
      lo = _mm256_unpacklo_epi8(v, zero);
      hi = _mm256_unpackhi_epi8(v, zero);
    }
    const __m256i out = _mm256_min_epu8(
        _mm256_max_epu8(_mm256_packus_epi16(avx2_luma_form16(lo, form),
                                            avx2_luma_form16(hi, form)),
                        lo_clamp),
        hi_clamp);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), out);
  }
  if constexpr (Mirror)
    luma_mirrored_scalar(plan, src, dst, i, n);
  else
    luma_row_scalar(plan, src, dst, i, n);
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

// The table's own single-precision steps, for plans without an integer form.
template <bool Mirror>
__attribute__((target("avx2"))) void avx2_luma_float_row(
    const StudioFxPlan& plan, const std::uint8_t* src, std::uint8_t* dst,
    std::size_t from, std::size_t n) {
  const __m256 gain = _mm256_set1_ps(plan.gain);
  const __m256 c = _mm256_set1_ps(plan.contrast);
  // packus works within 128-bit lanes; this puts the dwords back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i pattern = avx2_byte_reversal();
  std::size_t i = from;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = avx2_load<Mirror>(src, i, n, pattern);
    const __m128i b0 = _mm256_castsi256_si128(v);
    const __m128i b1 = _mm256_extracti128_si256(v, 1);
    const __m256i r0 = avx2_luma8(b0, gain, c);
    const __m256i r1 = avx2_luma8(_mm_srli_si128(b0, 8), gain, c);
    const __m256i r2 = avx2_luma8(b1, gain, c);
    const __m256i r3 = avx2_luma8(_mm_srli_si128(b1, 8), gain, c);
    const __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(r0, r1),
                                               _mm256_packus_epi32(r2, r3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_permutevar8x32_epi32(packed, order));
  }
  if constexpr (Mirror)
    luma_mirrored_scalar(plan, src, dst, i, n);
  else
    luma_row_scalar(plan, src, dst, i, n);
}

template <bool Mirror>
__attribute__((target("avx2"))) void avx2_luma_row(const StudioFxPlan& plan,
                                                   const std::uint8_t* src,
                                                   std::uint8_t* dst,
                                                   std::size_t from,
                                                   std::size_t n) {
  if (plan.luma_form)
    avx2_luma_form_row<Mirror>(plan, src, dst, from, n);
  else
    avx2_luma_float_row<Mirror>(plan, src, dst, from, n);
}

template <bool Mirror>
__attribute__((target("avx2"))) void avx2_chroma_row(const StudioFxPlan& plan,
                                                     const std::uint8_t* src,
                                                     std::uint8_t* dst,
                                                     std::size_t from,
                                                     std::size_t n) {
  const __m256i gain = _mm256_set1_epi16(static_cast<short>(plan.chroma_gain));
  const __m256i offset = _mm256_set1_epi32(pair_offsets(plan));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  // Mirrored: lanes swapped on loading, pairs reversed within them as the
  // bytes go to the high halves.
  const __m256i widen_lo = _mm256_setr_epi8(
      -1, 14, -1, 15, -1, 12, -1, 13, -1, 10, -1, 11, -1, 8, -1, 9,  //
      -1, 14, -1, 15, -1, 12, -1, 13, -1, 10, -1, 11, -1, 8, -1, 9);
  const __m256i widen_hi = _mm256_setr_epi8(
      -1, 6, -1, 7, -1, 4, -1, 5, -1, 2, -1, 3, -1, 0, -1, 1,  //
      -1, 6, -1, 7, -1, 4, -1, 5, -1, 2, -1, 3, -1, 0, -1, 1);
  std::size_t i = from;
  for (; i + 32 <= n; i += 32) {
    __m256i wide_lo, wide_hi;  // v - 128 in the high byte of each lane
    if constexpr (Mirror) {
      const __m256i d =
          _mm256_xor_si256(avx2_load_swapped(src + n - i - 32), flip);
      wide_lo = _mm256_shuffle_epi8(d, widen_lo);
      wide_hi = _mm256_shuffle_epi8(d, widen_hi);
    } else {
      const __m256i d = _mm256_xor_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), flip);
      wide_lo = _mm256_unpacklo_epi8(zero, d);
      wide_hi = _mm256_unpackhi_epi8(zero, d);
    }
    const __m256i lo =
        _mm256_add_epi16(_mm256_mulhi_epi16(wide_lo, gain), offset);
    const __m256i hi =
        _mm256_add_epi16(_mm256_mulhi_epi16(wide_hi, gain), offset);
    const __m256i out = _mm256_min_epu8(
        _mm256_max_epu8(_mm256_packus_epi16(lo, hi), _mm256_set1_epi8(16)),
        _mm256_set1_epi8(char(240)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), out);
  }
  if constexpr (Mirror)
    chroma_mirrored_scalar(plan, src, dst, i, n);
  else
    chroma_row_scalar(plan, src, dst, i, n);
}

// ---- AVX-512 (F, BW, VBMI)

// Byte indices that reverse a 64-byte block, bytewise or pairwise.
struct Reversal {
  alignas(64) std::uint8_t bytes[64];
  alignas(64) std::uint8_t pairs[64];
};
constexpr Reversal REVERSAL = [] {
  Reversal r{};
  for (int k = 0; k < 64; ++k) {
    r.bytes[k] = static_cast<std::uint8_t>(63 - k);
    r.pairs[k] = static_cast<std::uint8_t>((63 - k) ^ 1);
  }
  return r;
}();

template <bool Mirror>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i
avx512_load(const std::uint8_t* src, std::size_t i, std::size_t n,
            __m512i reversal) {
  if constexpr (Mirror) {
    return _mm512_permutexvar_epi8(reversal,
                                   _mm512_loadu_si512(src + n - i - 64));
  } else {
    (void)reversal;
    return _mm512_loadu_si512(src + i);
  }
}

template <bool Mirror>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void avx512_luma_row(
    const StudioFxPlan& plan, const std::uint8_t* src, std::uint8_t* dst,
    std::size_t from, std::size_t n) {
  const __m512i t0 = _mm512_loadu_si512(plan.luma.data());
  const __m512i t1 = _mm512_loadu_si512(plan.luma.data() + 64);
  const __m512i t2 = _mm512_loadu_si512(plan.luma.data() + 128);
  const __m512i t3 = _mm512_loadu_si512(plan.luma.data() + 192);
  const __m512i reversal = _mm512_load_si512(REVERSAL.bytes);
  std::size_t i = from;
  for (; i + 64 <= n; i += 64) {
    const __m512i v = avx512_load<Mirror>(src, i, n, reversal);
    // Each permute covers 128 entries by the low 7 bits; bit 7 picks one.
    const __m512i low = _mm512_permutex2var_epi8(t0, v, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, v, t3);
    _mm512_storeu_si512(
        dst + i, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), low, high));
  }
  if constexpr (Mirror)
    luma_mirrored_scalar(plan, src, dst, i, n);
  else
    luma_row_scalar(plan, src, dst, i, n);
}

template <bool Mirror>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void avx512_chroma_row(
    const StudioFxPlan& plan, const std::uint8_t* src, std::uint8_t* dst,
    std::size_t from, std::size_t n) {
  const __m512i gain = _mm512_set1_epi16(static_cast<short>(plan.chroma_gain));
  const __m512i offset = _mm512_set1_epi32(pair_offsets(plan));
  const __m512i zero = _mm512_setzero_si512();
  const __m512i flip = _mm512_set1_epi8(char(0x80));
  const __m512i reversal = _mm512_load_si512(REVERSAL.pairs);
  std::size_t i = from;
  for (; i + 64 <= n; i += 64) {
    const __m512i d =
        _mm512_xor_si512(avx512_load<Mirror>(src, i, n, reversal), flip);
    const __m512i lo = _mm512_add_epi16(
        _mm512_mulhi_epi16(_mm512_unpacklo_epi8(zero, d), gain), offset);
    const __m512i hi = _mm512_add_epi16(
        _mm512_mulhi_epi16(_mm512_unpackhi_epi8(zero, d), gain), offset);
    const __m512i out = _mm512_min_epu8(
        _mm512_max_epu8(_mm512_packus_epi16(lo, hi), _mm512_set1_epi8(16)),
        _mm512_set1_epi8(char(240)));
    _mm512_storeu_si512(dst + i, out);
  }
  if constexpr (Mirror)
    chroma_mirrored_scalar(plan, src, dst, i, n);
  else
    chroma_row_scalar(plan, src, dst, i, n);
}

}  // namespace

void chroma_row_sse2(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n) {
  sse2_chroma_row<false>(plan, src, dst, from, n);
}
void chroma_mirrored_sse2(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from, std::size_t n) {
  sse2_chroma_row<true>(plan, src, dst, from, n);
}
void luma_row_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                   std::uint8_t* dst, std::size_t from, std::size_t n) {
  avx2_luma_row<false>(plan, src, dst, from, n);
}
void luma_mirrored_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                        std::uint8_t* dst, std::size_t from, std::size_t n) {
  avx2_luma_row<true>(plan, src, dst, from, n);
}
void chroma_row_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n) {
  avx2_chroma_row<false>(plan, src, dst, from, n);
}
void chroma_mirrored_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from, std::size_t n) {
  avx2_chroma_row<true>(plan, src, dst, from, n);
}
void luma_row_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n) {
  avx512_luma_row<false>(plan, src, dst, from, n);
}
void luma_mirrored_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from, std::size_t n) {
  avx512_luma_row<true>(plan, src, dst, from, n);
}
void chroma_row_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                       std::uint8_t* dst, std::size_t from, std::size_t n) {
  avx512_chroma_row<false>(plan, src, dst, from, n);
}
void chroma_mirrored_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                            std::uint8_t* dst, std::size_t from,
                            std::size_t n) {
  avx512_chroma_row<true>(plan, src, dst, from, n);
}

}  // namespace plugin::effects::detail

#endif
