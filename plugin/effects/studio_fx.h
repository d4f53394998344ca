// The studio effects applied to the NV12 picture the virtual camera and the
// preview show: exposure, contrast, saturation, colour temperature and a look.
// Pure functions on caller-owned pixels: no state, no threads, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/common/simd_level.h"

namespace plugin::effects {

// Looks chosen through a LUT title.
inline constexpr std::uint8_t LOOK_NONE = 0;
inline constexpr std::uint8_t LOOK_WARM = 1;
inline constexpr std::uint8_t LOOK_COOL = 2;
inline constexpr std::uint8_t LOOK_NOIR = 3;

// The effects as the app sets them. Stored as received, unclamped; the
// ranges apply when the effects run.
struct StudioFxSettings {
  float exposure_ev = 0;          // EV, applied within -2..2
  float contrast = 1;             // applied within 0.5..1.8
  float saturation = 1;           // applied within 0..2
  float temperature = 0;          // applied within -1..1; positive is warmer
  float zoom = 1;                 // applied within 1..3 by the geometric stage
  std::uint8_t look = LOOK_NONE;  // a LOOK_* code; others act as none
};

// Returns the look a LUT title names: "Noir" or "B&W" noir, else "Warm" warm,
// else "Cool" cool, else none. Case-sensitive substrings, in that order.
std::uint8_t LookFromLutTitle(std::string_view title);

// What one picture's effects come to, worked out once from the settings.
struct StudioFxPlan {
  float gain = 1;                        // 2^(0.45 EV)
  float contrast = 1;                    // after the look
  std::array<std::uint8_t, 256> luma{};  // new luma for each value
  bool grey = false;                     // the chroma becomes 128 throughout
  int chroma_gain = 256;  // saturation in 1/256 units, after the look
  int cb_shift = 0;
  int cr_shift = 0;
  // The luma table in integers, for the vector loops: when `luma_form` is
  // set, the entry of v is clamp((v * luma_mul + luma_add) >> LUMA_FORM_SHIFT,
  // 16, 235) for every v, the low 16 bits of luma_add are not all zero and
  // (255 * luma_mul + luma_add) >> 16 fits 16 bits. Otherwise the loops
  // evaluate the single-precision steps themselves.
  bool luma_form = false;
  std::int32_t luma_mul = 0;
  std::int32_t luma_add = 0;
};

inline constexpr int LUMA_FORM_SHIFT = 19;

// Returns the plan for `fx`. A NaN setting counts as its neutral value (EV 0,
// contrast 1, saturation 1, temperature 0); infinities clamp like any value.
StudioFxPlan PlanStudioFx(const StudioFxSettings& fx);

// Applies `fx` in place to the NV12 picture at `picture`: `height` luma rows
// of `stride` bytes followed by height/2 chroma rows of `stride` bytes. Luma
// ends within 16..235 and chroma within 16..240. Zoom is not applied here.
void ApplyStudioFx(std::uint8_t* picture, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride,
                   const StudioFxSettings& fx);

// The same with the loops of one instruction set, which must be available;
// every level writes the same bytes.
void ApplyStudioFx(core::SimdLevel level, std::uint8_t* picture,
                   std::uint32_t width, std::uint32_t height,
                   std::uint32_t stride, const StudioFxSettings& fx);

// Writes the NV12 picture at `source` (`height` luma rows of `source_stride`
// bytes, then height/2 chroma rows) into the packed picture at
// `destination` (stride `width`), flipped left to right when `mirror` (luma
// columns and Cb, Cr pairs), with `fx` applied: the bytes that copying or
// mirroring row by row and then ApplyStudioFx on the copy give, in one pass.
// The last chroma byte of an odd width is copied, or left alone when
// mirrored. The pictures must not overlap. Nothing for a null picture, a
// zero side or a stride below the width.
void CopyWithStudioFx(const std::uint8_t* source, std::uint32_t width,
                      std::uint32_t height, std::uint32_t source_stride,
                      std::uint8_t* destination, bool mirror,
                      const StudioFxSettings& fx);
void CopyWithStudioFx(core::SimdLevel level, const std::uint8_t* source,
                      std::uint32_t width, std::uint32_t height,
                      std::uint32_t source_stride, std::uint8_t* destination,
                      bool mirror, const StudioFxSettings& fx);

// The same from a picture whose chroma rows start at `chroma` instead of
// right after the luma rows.
void CopyWithStudioFx(const std::uint8_t* luma, const std::uint8_t* chroma,
                      std::uint32_t width, std::uint32_t height,
                      std::uint32_t source_stride, std::uint8_t* destination,
                      bool mirror, const StudioFxSettings& fx);

}  // namespace plugin::effects
