// Interleaves the separate U and V rows of a planar 4:2:0 picture into the
// Cb, Cr pairs of an NV12 chroma row. Pure function on caller-owned bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/common/simd_level.h"

namespace platform::decode {

// out[2k] = u[k], out[2k + 1] = v[k] for k < pairs.
void InterleaveChroma(const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
                      std::size_t pairs);

// The same with the loop of one instruction set, which must be available;
// every level writes the same bytes.
void InterleaveChroma(core::SimdLevel level, const std::uint8_t* u, const std::uint8_t* v,
                      std::uint8_t* out, std::size_t pairs);

}  // namespace platform::decode
