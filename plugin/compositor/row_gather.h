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

// Up to 16 destination bytes taken from the 48 source bytes at `base` by
// three 16-byte shuffles, or, where those would read past the row's
// readable bytes, one by one from `offsets`.
struct GatherChunk16 {
  std::uint32_t base = 0;
  std::uint32_t count = 0;
  std::uint32_t first = 0;  // index of its first offset
  std::uint32_t vectors = 0;  // 16-byte loads it needs; 0: byte by byte
  std::array<std::array<std::uint8_t, 16>, 3> index{};  // 0x80: not from that load
};
struct GatherPlan16 {
  std::vector<std::uint32_t> offsets;
  std::vector<GatherChunk16> chunks;
};

// The plan for `n` ascending source offsets of rows of which `readable`
// bytes from the row's start may be read.
GatherPlan16 PlanGather16(const std::uint32_t* offsets, std::size_t n, std::size_t readable);

// dst[j] = src[offsets[j]] for the planned offsets. The CPU must have AVX2.
void GatherRowAvx2(const GatherPlan16& plan, const std::uint8_t* src, std::uint8_t* dst);

}  // namespace vx_texture::detail
