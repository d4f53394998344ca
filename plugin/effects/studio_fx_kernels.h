// The row loops of the studio effects, one set per instruction set. Each
// writes bytes [from, n) of the row `dst` from the row `src` and gives the
// same bytes as the scalar one; the vector ones leave their last partial
// block to it. Straight loops may run in place (src == dst); the mirrored
// ones read the row backwards: dst[i] from src[n - 1 - i], for chroma
// pair k from pair n/2 - 1 - k.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin/effects/studio_fx.h"

namespace plugin::effects::detail {

using RowFn = void (*)(const StudioFxPlan& plan, const std::uint8_t* src,
                       std::uint8_t* dst, std::size_t from, std::size_t n);

void luma_row_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n);
void luma_mirrored_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from, std::size_t n);
// `from` and `n` even: Cb, Cr pairs.
void chroma_row_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                       std::uint8_t* dst, std::size_t from, std::size_t n);
void chroma_mirrored_scalar(const StudioFxPlan& plan, const std::uint8_t* src,
                            std::uint8_t* dst, std::size_t from,
                            std::size_t n);

#if defined(__x86_64__) || defined(__i386__)
void chroma_row_sse2(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n);
void chroma_mirrored_sse2(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from, std::size_t n);
void luma_row_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                   std::uint8_t* dst, std::size_t from, std::size_t n);
void luma_mirrored_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                        std::uint8_t* dst, std::size_t from, std::size_t n);
void chroma_row_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n);
void chroma_mirrored_avx2(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from, std::size_t n);
void luma_row_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                     std::uint8_t* dst, std::size_t from, std::size_t n);
void luma_mirrored_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                          std::uint8_t* dst, std::size_t from, std::size_t n);
void chroma_row_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                       std::uint8_t* dst, std::size_t from, std::size_t n);
void chroma_mirrored_avx512(const StudioFxPlan& plan, const std::uint8_t* src,
                            std::uint8_t* dst, std::size_t from,
                            std::size_t n);
#endif

}  // namespace plugin::effects::detail
