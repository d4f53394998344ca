// A minimal PNG encoder for test pictures: 8-bit RGB, no filtering, stored
// (uncompressed) deflate blocks, so the bytes depend on the pixels alone and
// not on a compressor's version.
#pragma once

#include <cstdint>
#include <vector>

namespace plugin::effects {

// Returns the PNG file of `width` x `height` pixels, `rgb` holding 3 bytes a
// pixel, rows packed.
std::vector<std::uint8_t> EncodePngRgb(const std::uint8_t* rgb,
                                       std::uint32_t width,
                                       std::uint32_t height);

}  // namespace plugin::effects
