/*
 * Gathers scattered source bytes into a packed row in two stages. The planners turn a list of byte
 * offsets into chunks of shuffle indices and masks, and the matching row function replays those
 * chunks against a source pointer, advancing dst by each chunk's count. A plan holds offsets only,
 * so it can be reused for rows with the same layout.
 */
#include "plugin/compositor/row_gather.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vx_texture::detail {

std::vector<GatherChunk> PlanGather(const std::uint32_t* offsets, std::size_t n) {
  std::vector<GatherChunk> plan;
  for (std::size_t j = 0; j < n;) {
    GatherChunk c;
    c.base = offsets[j];
    // The first offset is always accepted (difference 0), so the outer loop advances. With base
    // 10, offset 137 fits at 127 and 138 opens a new chunk; an offset below base wraps to a huge
    // value and also ends it.
    while (j < n && c.count < 64 && offsets[j] - c.base < 128) {
      const std::uint32_t at = offsets[j] - c.base;
      c.index[c.count] = static_cast<std::uint8_t>(at);
      (at < 64 ? c.low_mask : c.high_mask) |= std::uint64_t{1} << (at % 64);
      c.store_mask |= std::uint64_t{1} << c.count;
      ++c.count;
      ++j;
    }
    plan.push_back(c);
  }
  return plan;
}

GatherPlan16 PlanGather16(const std::uint32_t* offsets, std::size_t n, std::size_t readable) {
  GatherPlan16 plan;
  plan.offsets.assign(offsets, offsets + n);
  for (std::size_t j = 0; j < n;) {
    GatherChunk16 c;
    c.base = offsets[j];
    c.first = static_cast<std::uint32_t>(j);
    // A shuffle index with its top bit set yields zero, so each output byte comes from one vector
    // and the rest OR in nothing.
    for (auto& v : c.index) v.fill(0x80);
    std::uint32_t last = 0;
    while (j < n && c.count < 16 && offsets[j] - c.base < 48) {
      const std::uint32_t at = offsets[j] - c.base;
      c.index[at / 16][c.count] = static_cast<std::uint8_t>(at % 16);
      // The latest offset stands for the largest, so offsets must not decrease within a chunk.
      last = at;
      ++c.count;
      ++j;
    }
    c.vectors = last / 16 + 1;
    // Whole 16-byte loads may overrun: base 100 with last 20 needs 2 vectors, hence 132 readable
    // bytes. Zero selects the bytewise path.
    if (std::size_t{c.base} + 16 * c.vectors > readable) c.vectors = 0;
    plan.chunks.push_back(c);
  }
  return plan;
}

#if defined(__x86_64__) || defined(__i386__)

__attribute__((target("avx2"))) void GatherRowAvx2(const GatherPlan16& plan,
                                                   const std::uint8_t* src, std::uint8_t* dst) {
  for (const GatherChunk16& c : plan.chunks) {
    if (c.vectors == 0) {
      for (std::uint32_t k = 0; k < c.count; ++k) dst[k] = src[plan.offsets[c.first + k]];
      dst += c.count;
      continue;
    }
    const std::uint8_t* s = src + c.base;
    __m128i out = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.index[0].data())));
    for (std::uint32_t v = 1; v < c.vectors; ++v) {
      const __m128i part = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * v)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.index[v].data())));
      out = _mm_or_si128(out, part);
    }
    if (c.count == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), out);
    } else {
      // A short chunk goes through a buffer so that dst is written for count bytes only.
      alignas(16) std::uint8_t tail[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(tail), out);
      for (std::uint32_t k = 0; k < c.count; ++k) dst[k] = tail[k];
    }
    dst += c.count;
  }
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void GatherRowAvx512(
    const std::vector<GatherChunk>& plan, const std::uint8_t* src, std::uint8_t* dst) {
  for (const GatherChunk& c : plan) {
    // Masked loads touch only the bytes the chunk reads, so the last chunk
    // of a picture's last row reads nothing past it.
    const std::uint8_t* s = src + c.base;
    const __m512i low = _mm512_maskz_loadu_epi8(c.low_mask, s);
    const __m512i high = _mm512_maskz_loadu_epi8(c.high_mask, s + 64);
    const __m512i index = _mm512_loadu_si512(c.index.data());
    // Index bit 6 picks the source: 70 takes byte 6 of high.
    _mm512_mask_storeu_epi8(dst, c.store_mask, _mm512_permutex2var_epi8(low, index, high));
    dst += c.count;
  }
}

#else

// Other targets get empty bodies, which leave dst unwritten.
void GatherRowAvx512(const std::vector<GatherChunk>&, const std::uint8_t*, std::uint8_t*) {}
void GatherRowAvx2(const GatherPlan16&, const std::uint8_t*, std::uint8_t*) {}

#endif

}  // namespace vx_texture::detail
