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

#if defined(__x86_64__) || defined(__i386__)

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void GatherRowAvx512(
    const std::vector<GatherChunk>& plan, const std::uint8_t* src, std::uint8_t* dst) {
  for (const GatherChunk& c : plan) {
    // Masked loads touch only the bytes the chunk reads, so the last chunk
    // of a picture's last row reads nothing past it.
    const std::uint8_t* s = src + c.base;
    const __m512i low = _mm512_maskz_loadu_epi8(c.low_mask, s);
    const __m512i high = _mm512_maskz_loadu_epi8(c.high_mask, s + 64);
    const __m512i index = _mm512_loadu_si512(c.index.data());
    _mm512_mask_storeu_epi8(dst, c.store_mask, _mm512_permutex2var_epi8(low, index, high));
    dst += c.count;
  }
}

#else

void GatherRowAvx512(const std::vector<GatherChunk>&, const std::uint8_t*, std::uint8_t*) {}

#endif

}  // namespace vx_texture::detail
