// The watermark badge: a darkened box with cut corners in the bottom-right
// corner of an NV12 picture, holding a ring icon and the word "VANTORELIX".
// Pure functions on caller-owned pixels: no state, no threads, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace plugin::effects {

// Where the badge goes on a picture, in luma pixels.
struct WatermarkBox {
  std::uint32_t scale;   // size of one glyph cell, 1..4
  std::uint32_t x;       // left column, even
  std::uint32_t y;       // top row, even
  std::uint32_t width;   // 89 cells
  std::uint32_t height;  // 15 cells
  bool operator==(const WatermarkBox&) const = default;
};

// Returns the badge's place on a picture of this geometry, or nothing when
// the picture gets no badge (smaller than 180 x 100 or too small for its
// scale, or `stride` < `width`).
std::optional<WatermarkBox> WatermarkPlacement(std::uint32_t width,
                                               std::uint32_t height,
                                               std::uint32_t stride);

// Returns the 5 x 7 glyph of a capital letter of "VANTORELIX" (seven rows,
// top first, five bits each with the leftmost column as bit 4), or nothing
// for any other character.
std::optional<std::array<std::uint8_t, 7>> WatermarkGlyph(char letter);

// Draws the badge in place on the NV12 picture at `picture` (`height` luma
// rows of `stride` bytes, then height/2 chroma rows). Touches only the
// badge's rectangle; does nothing where WatermarkPlacement gives nothing or
// `picture` is null.
void DrawWatermark(std::uint8_t* picture, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride);

}  // namespace plugin::effects
