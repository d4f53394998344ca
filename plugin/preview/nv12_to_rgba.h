// The conversion of NV12 pictures into the preview's 32-bit pixels: integer
// BT.601, limited range, one chroma pair per 2 x 2 block of pixels.
// Pure functions on caller-owned pixels: no state, no threads, no I/O.
#pragma once

#include <cstdint>

#include "core/common/simd_level.h"

namespace plugin::preview {

// Writes the NV12 picture at `picture` (`height` luma rows of `stride` bytes,
// then the chroma rows of interleaved Cb, Cr pairs, also `stride` apart) into
// `destination` as R, G, B, 255 per pixel, rows packed (`width` x 4 bytes).
// Only whole 2 x 2 blocks are converted: an odd last row or column keeps what
// `destination` held there.
void ConvertNv12ToRgba(const std::uint8_t* picture, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride,
                       std::uint8_t* destination);

// The same with the loops of one instruction set, which must be available;
// every level writes the same bytes.
void ConvertNv12ToRgba(core::SimdLevel level, const std::uint8_t* picture,
                       std::uint32_t width, std::uint32_t height,
                       std::uint32_t stride, std::uint8_t* destination);

}  // namespace plugin::preview
