// The vector loops of the NV12 conversion. The scalar formula needs 32 bits;
// here it is split so that every step fits 16-bit lanes exactly:
//   (298Y + 409V - 56992) >> 8 = Y + V - 223 + ((42Y + 153V + 96) >> 8)
//   (298Y - 100U - 208V + 34784) >> 8 = Y - V + ((42Y + 48V - 100U + 34784) >>
//   8) (298Y + 516U - 70688) >> 8 = Y + 2U - 277 + ((42Y + 4U + 224) >> 8)
// Each inner sum lies in 0..65535, so it wraps to itself as unsigned 16 bits
// and a logical shift floors it; the outer sums stay within -277..534 and
// saturating packs clamp them to 0..255.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include "plugin/preview/nv12_to_rgba_kernels.h"

namespace plugin::preview::detail {

namespace {

// 34784 as a 16-bit lane.
constexpr short G_BIAS = static_cast<short>(34784 - 65536);

// The chroma terms of a group of pixels, one struct per vector width: the
// inner term t and the outer term b of each of the three channels.
// --- SSE2: 16 pixels of both rows a step

struct T128 {
  // The t lanes are read as unsigned and the b lanes as signed. Red t spans 96..39111, green
  // 9284..47024 and blue 224..1244; adding 42Y, at most 10710, keeps each sum below 65536.
  __m128i tr, br, tg, bg, tb, bb;
};

// Takes 8 Cb, Cr pairs and gives the terms of pixels 0-7 in lo and 8-15 in hi. They depend on
// chroma alone, so one call serves both luma rows.
__attribute__((target("sse2"))) inline void sse2_terms(__m128i pairs, T128& lo,
                                                       T128& hi) {
  // x86 is little-endian, so in each 16-bit lane Cb is the low byte and Cr the high one; the mask
  // and the shift separate them without a shuffle.
  const __m128i u = _mm_and_si128(pairs, _mm_set1_epi16(0xFF));
  const __m128i v = _mm_srli_epi16(pairs, 8);
  T128 t;
  // 153 * 255 + 96 = 39111 does not fit a signed lane, but mullo and add keep the low 16 bits,
  // which are the same for signed and unsigned numbers.
  t.tr = _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(153)),
                       _mm_set1_epi16(96));
  t.br = _mm_sub_epi16(v, _mm_set1_epi16(223));
  // G_BIAS is -30752, the same bits as 34784. Steps on the way may wrap, but the end value fits: U
  // 255, V 0 gives 34784 - 25500 = 9284.
  t.tg = _mm_sub_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(48)),
                                     _mm_set1_epi16(G_BIAS)),
                       _mm_mullo_epi16(u, _mm_set1_epi16(100)));
  t.bg = _mm_sub_epi16(_mm_setzero_si128(), v);
  // 516U is split into 2U * 256 + 4U: the 4U stays under the shift here and the 2U goes to the
  // outer term. The constant splits alike, as -70688 = -277 * 256 + 224.
  t.tb = _mm_add_epi16(_mm_slli_epi16(u, 2), _mm_set1_epi16(224));
  t.bb = _mm_sub_epi16(_mm_slli_epi16(u, 1), _mm_set1_epi16(277));
  // Each pair serves two neighbouring pixels.
  lo = {_mm_unpacklo_epi16(t.tr, t.tr), _mm_unpacklo_epi16(t.br, t.br),
        _mm_unpacklo_epi16(t.tg, t.tg), _mm_unpacklo_epi16(t.bg, t.bg),
        _mm_unpacklo_epi16(t.tb, t.tb), _mm_unpacklo_epi16(t.bb, t.bb)};
  // Doubling lanes 4-7 gives the second eight pixels: pair 5 lands in lanes 2 and 3 of hi, which
  // are pixels 10 and 11.
  hi = {_mm_unpackhi_epi16(t.tr, t.tr), _mm_unpackhi_epi16(t.br, t.br),
        _mm_unpackhi_epi16(t.tg, t.tg), _mm_unpackhi_epi16(t.bg, t.bg),
        _mm_unpackhi_epi16(t.tb, t.tb), _mm_unpackhi_epi16(t.bb, t.bb)};
}

// Computes one channel of 8 pixels, not yet clamped. Red for Y 81, V 240: y42 + t = 3402 + 36816 =
// 40218, shifted to 157, and 81 + 17 + 157 = 255.
__attribute__((target("sse2"))) inline __m128i sse2_channel(__m128i y,
                                                            __m128i y42,
                                                            __m128i t,
                                                            __m128i b) {
  // The shift has to be the logical one: 40218 has its top bit set, and an arithmetic shift would
  // turn it into -99 instead of 157.
  return _mm_add_epi16(_mm_add_epi16(y, b),
                       _mm_srli_epi16(_mm_add_epi16(y42, t), 8));
}

// Converts 16 luma bytes at `luma` with the terms of their pixels and stores
// 64 bytes of pixels at `out`.
__attribute__((target("sse2"))) inline void sse2_row16(const std::uint8_t* luma,
                                                       const T128& lo,
                                                       const T128& hi,
                                                       std::uint8_t* out) {
  // The unaligned load is needed because a row may start at any address, depending on the caller's
  // pointer and stride.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma));
  const __m128i zero = _mm_setzero_si128();
  const __m128i k42 = _mm_set1_epi16(42);
  // Interleaving with zero widens the bytes to 16 bits. The low half holds pixels 0-7 and the high
  // half 8-15, matching the split of lo and hi.
  const __m128i y0 = _mm_unpacklo_epi8(bytes, zero);
  const __m128i y1 = _mm_unpackhi_epi8(bytes, zero);
  // 42Y is shared by the three channels, so it is worked out once per half.
  const __m128i m0 = _mm_mullo_epi16(y0, k42);
  const __m128i m1 = _mm_mullo_epi16(y1, k42);
  // packus reads its lanes as signed and saturates to 0..255, which does the work of clamp_byte: a
  // blue sum of -1 becomes 0 and a sum of 534 becomes 255.
  const __m128i r = _mm_packus_epi16(sse2_channel(y0, m0, lo.tr, lo.br),
                                     sse2_channel(y1, m1, hi.tr, hi.br));
  const __m128i g = _mm_packus_epi16(sse2_channel(y0, m0, lo.tg, lo.bg),
                                     sse2_channel(y1, m1, hi.tg, hi.bg));
  const __m128i b = _mm_packus_epi16(sse2_channel(y0, m0, lo.tb, lo.bb),
                                     sse2_channel(y1, m1, hi.tb, hi.bb));
  const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
  // First R is paired with G and B with alpha, byte by byte; the 16-bit unpacks below then join
  // the pairs into R, G, B, A.
  const __m128i rg0 = _mm_unpacklo_epi8(r, g);
  const __m128i rg1 = _mm_unpackhi_epi8(r, g);
  const __m128i ba0 = _mm_unpacklo_epi8(b, a);
  const __m128i ba1 = _mm_unpackhi_epi8(b, a);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  // Each store writes four pixels, in the order 0-3, 4-7, 8-11, 12-15.
  _mm_storeu_si128(dst + 0, _mm_unpacklo_epi16(rg0, ba0));
  _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(rg0, ba0));
  _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(rg1, ba1));
  _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(rg1, ba1));
}

// --- AVX2: 32 pixels of both rows a step. The unpacks work within 128-bit
// lanes, so lane 0 carries pixels 0-7 and 8-15 and lane 1 pixels 16-31 all
// the way through; only the stores put the lanes in order.

struct T256 {
  // lo holds the terms of pixels 0-7 and 16-23, hi those of 8-15 and 24-31. This is the order in
  // which the unpacks split the luma, so the two line up without a permute.
  __m256i tr, br, tg, bg, tb, bb;
};

// The arithmetic of sse2_terms on 16 chroma pairs; a changed constant has to change in all three
// widths and agree with the scalar formula.
__attribute__((target("avx2"))) inline void avx2_terms(__m256i pairs, T256& lo,
                                                       T256& hi) {
  const __m256i u = _mm256_and_si256(pairs, _mm256_set1_epi16(0xFF));
  const __m256i v = _mm256_srli_epi16(pairs, 8);
  T256 t;
  t.tr = _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(153)),
                          _mm256_set1_epi16(96));
  t.br = _mm256_sub_epi16(v, _mm256_set1_epi16(223));
  t.tg = _mm256_sub_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(48)),
                       _mm256_set1_epi16(G_BIAS)),
      _mm256_mullo_epi16(u, _mm256_set1_epi16(100)));
  t.bg = _mm256_sub_epi16(_mm256_setzero_si256(), v);
  t.tb = _mm256_add_epi16(_mm256_slli_epi16(u, 2), _mm256_set1_epi16(224));
  t.bb = _mm256_sub_epi16(_mm256_slli_epi16(u, 1), _mm256_set1_epi16(277));
  // Lane 0 of the input holds pairs 0-7 and lane 1 pairs 8-15, so the low unpack doubles pairs 0-3
  // and 8-11.
  lo = {_mm256_unpacklo_epi16(t.tr, t.tr), _mm256_unpacklo_epi16(t.br, t.br),
        _mm256_unpacklo_epi16(t.tg, t.tg), _mm256_unpacklo_epi16(t.bg, t.bg),
        _mm256_unpacklo_epi16(t.tb, t.tb), _mm256_unpacklo_epi16(t.bb, t.bb)};
  hi = {_mm256_unpackhi_epi16(t.tr, t.tr), _mm256_unpackhi_epi16(t.br, t.br),
        _mm256_unpackhi_epi16(t.tg, t.tg), _mm256_unpackhi_epi16(t.bg, t.bg),
        _mm256_unpackhi_epi16(t.tb, t.tb), _mm256_unpackhi_epi16(t.bb, t.bb)};
}

// Same sum as sse2_channel for 16 pixels; the lanes of y, y42, t and b must belong to the same
// pixels.
__attribute__((target("avx2"))) inline __m256i avx2_channel(__m256i y,
                                                            __m256i y42,
                                                            __m256i t,
                                                            __m256i b) {
  return _mm256_add_epi16(_mm256_add_epi16(y, b),
                          _mm256_srli_epi16(_mm256_add_epi16(y42, t), 8));
}

// Converts 32 luma bytes and stores 128 bytes of pixels; lo and hi must come from the chroma at
// the same column.
__attribute__((target("avx2"))) inline void avx2_row32(const std::uint8_t* luma,
                                                       const T256& lo,
                                                       const T256& hi,
                                                       std::uint8_t* out) {
  const __m256i bytes =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma));
  const __m256i zero = _mm256_setzero_si256();
  const __m256i k42 = _mm256_set1_epi16(42);
  const __m256i y0 = _mm256_unpacklo_epi8(bytes, zero);
  const __m256i y1 = _mm256_unpackhi_epi8(bytes, zero);
  const __m256i m0 = _mm256_mullo_epi16(y0, k42);
  const __m256i m1 = _mm256_mullo_epi16(y1, k42);
  // The pack also works within lanes and so undoes the split made by the luma unpacks: r holds
  // pixels 0-15 in lane 0 and 16-31 in lane 1.
  const __m256i r = _mm256_packus_epi16(avx2_channel(y0, m0, lo.tr, lo.br),
                                        avx2_channel(y1, m1, hi.tr, hi.br));
  const __m256i g = _mm256_packus_epi16(avx2_channel(y0, m0, lo.tg, lo.bg),
                                        avx2_channel(y1, m1, hi.tg, hi.bg));
  const __m256i b = _mm256_packus_epi16(avx2_channel(y0, m0, lo.tb, lo.bb),
                                        avx2_channel(y1, m1, hi.tb, hi.bb));
  const __m256i a = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i rg0 = _mm256_unpacklo_epi8(r, g);
  const __m256i rg1 = _mm256_unpackhi_epi8(r, g);
  const __m256i ba0 = _mm256_unpacklo_epi8(b, a);
  const __m256i ba1 = _mm256_unpackhi_epi8(b, a);
  const __m256i p0 = _mm256_unpacklo_epi16(rg0, ba0);  // 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(rg0, ba0);  // 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(rg1, ba1);  // 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(rg1, ba1);  // 12-15 | 28-31
  __m256i* dst = reinterpret_cast<__m256i*>(out);
  // Selector 0x20 joins the two low lanes and 0x31 the two high ones. From p0 and p1 they give
  // pixels 0-7 and 16-23, which is why the third store, not the second, uses this pair again.
  _mm256_storeu_si256(dst + 0, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(dst + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(dst + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// --- AVX-512: 64 pixels of both rows a step, lanes as with AVX2.

struct T512 {
  // In lane L, lo holds the terms of pixels 16L + 0-7 and hi those of 16L + 8-15.
  __m512i tr, br, tg, bg, tb, bb;
};

// The arithmetic on 16-bit lanes needs avx512bw on top of avx512f. The target attribute enables
// both for this function alone, so the caller must have made sure that the CPU has them.
__attribute__((target("avx512f,avx512bw"))) inline void avx512_terms(
    __m512i pairs, T512& lo, T512& hi) {
  const __m512i u = _mm512_and_si512(pairs, _mm512_set1_epi16(0xFF));
  const __m512i v = _mm512_srli_epi16(pairs, 8);
  T512 t;
  t.tr = _mm512_add_epi16(_mm512_mullo_epi16(v, _mm512_set1_epi16(153)),
                          _mm512_set1_epi16(96));
  t.br = _mm512_sub_epi16(v, _mm512_set1_epi16(223));
  t.tg = _mm512_sub_epi16(
      _mm512_add_epi16(_mm512_mullo_epi16(v, _mm512_set1_epi16(48)),
                       _mm512_set1_epi16(G_BIAS)),
      _mm512_mullo_epi16(u, _mm512_set1_epi16(100)));
  t.bg = _mm512_sub_epi16(_mm512_setzero_si512(), v);
  t.tb = _mm512_add_epi16(_mm512_slli_epi16(u, 2), _mm512_set1_epi16(224));
  t.bb = _mm512_sub_epi16(_mm512_slli_epi16(u, 1), _mm512_set1_epi16(277));
  lo = {_mm512_unpacklo_epi16(t.tr, t.tr), _mm512_unpacklo_epi16(t.br, t.br),
        _mm512_unpacklo_epi16(t.tg, t.tg), _mm512_unpacklo_epi16(t.bg, t.bg),
        _mm512_unpacklo_epi16(t.tb, t.tb), _mm512_unpacklo_epi16(t.bb, t.bb)};
  hi = {_mm512_unpackhi_epi16(t.tr, t.tr), _mm512_unpackhi_epi16(t.br, t.br),
        _mm512_unpackhi_epi16(t.tg, t.tg), _mm512_unpackhi_epi16(t.bg, t.bg),
        _mm512_unpackhi_epi16(t.tb, t.tb), _mm512_unpackhi_epi16(t.bb, t.bb)};
}

// Uses the same logical shift as the narrower versions, on 32 pixels at once.
__attribute__((target("avx512f,avx512bw"))) inline __m512i avx512_channel(
    __m512i y, __m512i y42, __m512i t, __m512i b) {
  return _mm512_add_epi16(_mm512_add_epi16(y, b),
                          _mm512_srli_epi16(_mm512_add_epi16(y42, t), 8));
}

// Converts 64 luma bytes and stores 256 bytes of pixels.
__attribute__((target("avx512f,avx512bw"))) inline void avx512_row64(
    const std::uint8_t* luma, const T512& lo, const T512& hi,
    std::uint8_t* out) {
  const __m512i bytes = _mm512_loadu_si512(luma);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i k42 = _mm512_set1_epi16(42);
  const __m512i y0 = _mm512_unpacklo_epi8(bytes, zero);
  const __m512i y1 = _mm512_unpackhi_epi8(bytes, zero);
  const __m512i m0 = _mm512_mullo_epi16(y0, k42);
  const __m512i m1 = _mm512_mullo_epi16(y1, k42);
  // Packing per lane leaves the 64 bytes of a channel in pixel order, as the unpacks of the luma
  // split each lane the same way.
  const __m512i r = _mm512_packus_epi16(avx512_channel(y0, m0, lo.tr, lo.br),
                                        avx512_channel(y1, m1, hi.tr, hi.br));
  const __m512i g = _mm512_packus_epi16(avx512_channel(y0, m0, lo.tg, lo.bg),
                                        avx512_channel(y1, m1, hi.tg, hi.bg));
  const __m512i b = _mm512_packus_epi16(avx512_channel(y0, m0, lo.tb, lo.bb),
                                        avx512_channel(y1, m1, hi.tb, hi.bb));
  const __m512i a = _mm512_set1_epi8(static_cast<char>(0xFF));
  const __m512i rg0 = _mm512_unpacklo_epi8(r, g);
  const __m512i rg1 = _mm512_unpackhi_epi8(r, g);
  const __m512i ba0 = _mm512_unpacklo_epi8(b, a);
  const __m512i ba1 = _mm512_unpackhi_epi8(b, a);
  // Lane L of p0..p3 holds pixels 16L + 0-3, 4-7, 8-11, 12-15: transpose
  // the 4 x 4 lanes so that each store gets 16 pixels in order.
  const __m512i p0 = _mm512_unpacklo_epi16(rg0, ba0);
  const __m512i p1 = _mm512_unpackhi_epi16(rg0, ba0);
  const __m512i p2 = _mm512_unpacklo_epi16(rg1, ba1);
  const __m512i p3 = _mm512_unpackhi_epi16(rg1, ba1);
  // 0x44 takes lanes 0 and 1 of each source, so q0 holds pixels 0-3, 16-19, 4-7, 20-23, and q1 the
  // matching 8-11, 24-27, 12-15, 28-31.
  const __m512i q0 = _mm512_shuffle_i64x2(p0, p1, 0x44);
  const __m512i q1 = _mm512_shuffle_i64x2(p2, p3, 0x44);
  // 0xEE takes lanes 2 and 3 instead, which puts pixels 32-63 into q2 and q3.
  const __m512i q2 = _mm512_shuffle_i64x2(p0, p1, 0xEE);
  const __m512i q3 = _mm512_shuffle_i64x2(p2, p3, 0xEE);
  // 0x88 takes lanes 0 and 2 of each source and 0xDD lanes 1 and 3. From q0 and q1 the first gives
  // pixels 0-15 and the second 16-31.
  _mm512_storeu_si512(out, _mm512_shuffle_i64x2(q0, q1, 0x88));
  _mm512_storeu_si512(out + 64, _mm512_shuffle_i64x2(q0, q1, 0xDD));
  _mm512_storeu_si512(out + 128, _mm512_shuffle_i64x2(q2, q3, 0x88));
  _mm512_storeu_si512(out + 192, _mm512_shuffle_i64x2(q2, q3, 0xDD));
}

}  // namespace

// from must be even, so that row.chroma + c points at a Cb byte. Two chroma bytes serve two
// columns, so the column number is also the chroma offset.
__attribute__((target("sse2"))) void block_row_sse2(const BlockRow& row,
                                                    std::size_t from,
                                                    std::size_t n) {
  std::size_t c = from;
  // A step runs when all 16 columns are left, so no load or store reaches past column n.
  for (; c + 16 <= n; c += 16) {
    T128 lo, hi;
    sse2_terms(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.chroma + c)), lo,
        hi);
    sse2_row16(row.luma0 + c, lo, hi, row.out0 + c * 4);
    sse2_row16(row.luma1 + c, lo, hi, row.out1 + c * 4);
  }
  // Goes on at the first column not yet done: for n = 260 that is 256, and for n below 16 the
  // scalar loop does the whole row.
  block_row_scalar(row, c, n);
}

// Same walk as block_row_sse2 in steps of 32, so up to 30 columns may be left for the scalar loop.
__attribute__((target("avx2"))) void block_row_avx2(const BlockRow& row,
                                                    std::size_t from,
                                                    std::size_t n) {
  std::size_t c = from;
  for (; c + 32 <= n; c += 32) {
    T256 lo, hi;
    avx2_terms(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.chroma + c)),
        lo, hi);
    avx2_row32(row.luma0 + c, lo, hi, row.out0 + c * 4);
    avx2_row32(row.luma1 + c, lo, hi, row.out1 + c * 4);
  }
  block_row_scalar(row, c, n);
}

// With steps of 64, a picture narrower than 64 pixels is converted by the scalar loop alone.
__attribute__((target("avx512f,avx512bw"))) void block_row_avx512(
    const BlockRow& row, std::size_t from, std::size_t n) {
  std::size_t c = from;
  for (; c + 64 <= n; c += 64) {
    T512 lo, hi;
    // One load covers 32 chroma pairs, and their terms are used for the upper and then the lower
    // row.
    avx512_terms(_mm512_loadu_si512(row.chroma + c), lo, hi);
    avx512_row64(row.luma0 + c, lo, hi, row.out0 + c * 4);
    avx512_row64(row.luma1 + c, lo, hi, row.out1 + c * 4);
  }
  block_row_scalar(row, c, n);
}

}  // namespace plugin::preview::detail

#endif
