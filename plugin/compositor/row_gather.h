// Nearest-neighbour sampling of rows for the blits: each destination byte of
// a row takes the source byte its column maps to. The columns are the same
// for every row of a rectangle, so they are worked out once, as chunks that
// one AVX-512 byte permute each fills.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx_texture::detail {

// Up to 64 destination bytes taken from 128 source bytes at `base`.
struct GatherChunk {
  std::uint32_t base = 0;
  std::uint32_t count = 0;
  std::uint64_t low_mask = 0;   // the source bytes [base, base + 64) it reads
  std::uint64_t high_mask = 0;  // the source bytes [base + 64, base + 128) it reads
  std::uint64_t store_mask = 0;
  std::array<std::uint8_t, 64> index{};  // 0..127 from base
};

// Chunks for `n` ascending source offsets.
std::vector<GatherChunk> PlanGather(const std::uint32_t* offsets, std::size_t n);

// dst[j] = src[offsets[j]] for the planned offsets, in order. The CPU must
// have AVX-512 F, BW and VBMI.
void GatherRowAvx512(const std::vector<GatherChunk>& plan, const std::uint8_t* src,
                     std::uint8_t* dst);

}  // namespace vx_texture::detail
