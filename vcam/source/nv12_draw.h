// The pictures a camera sample can carry, drawn into a locked NV12 buffer
// of width W, height H and pitch P (H luma rows, then H/2 rows of
// interleaved Cb/Cr, all P bytes apart): a ring frame copied or scaled, the
// privacy slate and the animated placeholder. Pure functions; no I/O.
#pragma once

#include <cstdint>

namespace vantorelix::winmf {

// Copies an NV12 frame of `sw` × `sh` with luma stride `ss` into the
// buffer, scaling by nearest neighbour (truncating integer arithmetic) when
// the sizes differ. The source holds at least ss × sh × 3 / 2 bytes and
// `sw` ≤ `ss`.
void CopyOrScaleNv12(const std::uint8_t* src, std::uint32_t sw,
                     std::uint32_t sh, std::uint32_t ss, std::uint8_t* dst,
                     std::uint32_t dw, std::uint32_t dh, std::uint32_t dp);

// The dark slate shown while the privacy shutter is on: luma 18, chroma 128.
void DrawSlate(std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
               std::uint32_t pitch);

// A dim grey ramp with six grey bars along the top 24 rows and a bright
// 18-pixel stripe at x = (counter × 10) mod W.
void DrawPlaceholder(std::uint8_t* dst, std::uint32_t w, std::uint32_t h,
                     std::uint32_t pitch, std::uint64_t counter);

}  // namespace vantorelix::winmf
