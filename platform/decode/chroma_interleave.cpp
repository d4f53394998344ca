/*
 * Merges two byte rows into one of alternating bytes, u first, with a scalar loop or, on x86, an
 * SSE2, AVX2 or AVX-512 one. The shorter overload asks core::best_simd_level() for a level and the
 * longer one picks the loop by it. Vector loops take whole blocks of 16, 32 or 64 pairs and leave
 * the rest to the scalar loop, so any row length works. Loads and stores are the unaligned kind,
 * so rows may start at any address.
 */
#include "platform/decode/chroma_interleave.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace platform::decode {
namespace {

// `from` counts pairs from the row start, so a vector loop passes its unchanged pointers and its
// final k; with from == pairs nothing is written.
void interleave_scalar(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                       std::size_t from, std::size_t pairs) {
  for (std::size_t k = from; k < pairs; ++k) {
    out[2 * k] = u[k];
    out[2 * k + 1] = v[k];
  }
}

#if defined(__x86_64__) || defined(__i386__)

// For the two-source byte permute: output byte i of 128 takes u[i / 2] (an
// index below 64) or v[i / 2] (64 and above), per 64-byte half.
constexpr std::array<std::uint8_t, 128> kPairIndex = [] {
  std::array<std::uint8_t, 128> t{};
  // Bit 6 of an index selects the second source: i = 3 gives 1 + 64 = 65, so v[1]; i = 64 gives
  // 32, so u[32]; i = 127 gives 31 + 32 + 64 = 127, so v[63].
  for (int i = 0; i < 128; ++i) t[i] = static_cast<std::uint8_t>((i % 64) / 2 + 32 * (i / 64) + (i % 2 ? 64 : 0));
  return t;
}();

__attribute__((target("sse2"))) void interleave_sse2(const std::uint8_t* u,
                                                     const std::uint8_t* v,
                                                     std::uint8_t* out, std::size_t pairs) {
  std::size_t k = 0;
  for (; k + 16 <= pairs; k += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k + 16), _mm_unpackhi_epi8(a, b));
  }
  interleave_scalar(u, v, out, k, pairs);
}

__attribute__((target("avx2"))) void interleave_avx2(const std::uint8_t* u,
                                                     const std::uint8_t* v,
                                                     std::uint8_t* out, std::size_t pairs) {
  std::size_t k = 0;
  // The bound keeps loads and stores inside the rows: 33 pairs make one pass, then the scalar loop
  // writes pair 32 to out[64] and out[65].
  for (; k + 32 <= pairs; k += 32) {
    // Lane-crossing first, so that the in-lane unpacks come out in order.
    const __m256i a = _mm256_permute4x64_epi64(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + k)), 0xD8);
    // 0xD8 orders the quadwords 0, 2, 1, 3, so unpacklo yields pairs 0 to 15 and unpackhi 16 to
    // 31.
    const __m256i b = _mm256_permute4x64_epi64(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k), _mm256_unpacklo_epi8(a, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k + 32),
                        _mm256_unpackhi_epi8(a, b));
  }
  interleave_scalar(u, v, out, k, pairs);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void interleave_avx512(
    const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out, std::size_t pairs) {
  // Byte k of the low output half is u[k/2] or v[k/2]: one two-source permute
  // per 64 output bytes.
  const __m512i lo = _mm512_loadu_si512(kPairIndex.data());
  const __m512i hi = _mm512_loadu_si512(kPairIndex.data() + 64);
  std::size_t k = 0;
  for (; k + 64 <= pairs; k += 64) {
    const __m512i a = _mm512_loadu_si512(u + k);
    const __m512i b = _mm512_loadu_si512(v + k);
    _mm512_storeu_si512(out + 2 * k, _mm512_permutex2var_epi8(a, lo, b));
    _mm512_storeu_si512(out + 2 * k + 64, _mm512_permutex2var_epi8(a, hi, b));
  }
  interleave_scalar(u, v, out, k, pairs);
}

#endif

}  // namespace

void InterleaveChroma(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                      std::size_t pairs) {
  InterleaveChroma(core::best_simd_level(), u, v, out, pairs);
}

void InterleaveChroma(core::SimdLevel level, const std::uint8_t* u, const std::uint8_t* v,
                      std::uint8_t* out, std::size_t pairs) {
  // Scalar leaves the switch for the loop at the end, which starts at pair 0.
  switch (level) {
    case core::SimdLevel::Scalar:
      break;
#if defined(__x86_64__) || defined(__i386__)
    case core::SimdLevel::Sse2:
      return interleave_sse2(u, v, out, pairs);
    case core::SimdLevel::Avx2:
      return interleave_avx2(u, v, out, pairs);
    case core::SimdLevel::Avx512:
      return interleave_avx512(u, v, out, pairs);
#else
    case core::SimdLevel::Sse2:
    case core::SimdLevel::Avx2:
    case core::SimdLevel::Avx512:
      break;  // never offered off x86
#endif
  }
  interleave_scalar(u, v, out, 0, pairs);
}

}  // namespace platform::decode
