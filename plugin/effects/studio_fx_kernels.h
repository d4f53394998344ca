// The row loops of the studio effects, one set per instruction set. Each
// rewrites bytes [from, n) of one row in place and gives the same bytes as
// the scalar one; the vector ones leave their last partial block to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/effects/studio_fx.h"

namespace plugin::effects::detail {

using RowFn = void (*)(const StudioFxPlan& plan, std::uint8_t* row,
                       std::size_t from, std::size_t n);

void luma_row_scalar(const StudioFxPlan& plan, std::uint8_t* row,
                     std::size_t from, std::size_t n);
// `from` and `n` even: Cb, Cr pairs.
void chroma_row_scalar(const StudioFxPlan& plan, std::uint8_t* row,
                       std::size_t from, std::size_t n);

#if defined(__x86_64__) || defined(__i386__)
void chroma_row_sse2(const StudioFxPlan& plan, std::uint8_t* row,
                     std::size_t from, std::size_t n);
void luma_row_avx2(const StudioFxPlan& plan, std::uint8_t* row,
                   std::size_t from, std::size_t n);
void chroma_row_avx2(const StudioFxPlan& plan, std::uint8_t* row,
                     std::size_t from, std::size_t n);
void luma_row_avx512(const StudioFxPlan& plan, std::uint8_t* row,
                     std::size_t from, std::size_t n);
void chroma_row_avx512(const StudioFxPlan& plan, std::uint8_t* row,
                       std::size_t from, std::size_t n);
#endif

}  // namespace plugin::effects::detail
