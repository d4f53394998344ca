// The block-row loops of the NV12 conversion, one per instruction set. Each
// converts columns [from, n) (both even) of two luma rows that share one
// chroma row, and gives the same bytes as the scalar one; the vector ones
// leave their last partial block to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plugin::preview::detail {

struct BlockRow {
  const std::uint8_t* luma0;   // upper luma row
  const std::uint8_t* luma1;   // lower luma row
  const std::uint8_t* chroma;  // the chroma row of both
  std::uint8_t* out0;          // pixels of the upper row
  std::uint8_t* out1;          // pixels of the lower row
};

using BlockRowFn = void (*)(const BlockRow& row, std::size_t from,
                            std::size_t n);

void block_row_scalar(const BlockRow& row, std::size_t from, std::size_t n);

#if defined(__x86_64__) || defined(__i386__)
void block_row_sse2(const BlockRow& row, std::size_t from, std::size_t n);
void block_row_avx2(const BlockRow& row, std::size_t from, std::size_t n);
void block_row_avx512(const BlockRow& row, std::size_t from, std::size_t n);
#endif

}  // namespace plugin::preview::detail
