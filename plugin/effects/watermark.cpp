#include "plugin/effects/watermark.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace plugin::effects {

namespace {

constexpr std::string_view WORD = "VANTORELIX";

// A ring with a centre dot, five bits a row, leftmost column as bit 4.
constexpr std::uint8_t ICON[5] = {0b01110, 0b10001, 0b10101, 0b10001, 0b01110};

struct Glyph {
  char letter;
  std::array<std::uint8_t, 7> rows;
};

constexpr Glyph GLYPHS[] = {
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'N', {0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
};

// Applies `change` to the s x s cell of every set bit of `rows`, the cell of
// row r and column l having its top-left corner at (x + s*l, y + s*r).
template <class Change>
void draw_cells(std::uint8_t* luma, std::uint32_t stride, std::uint32_t x,
                std::uint32_t y, std::uint32_t s, const std::uint8_t* rows,
                std::size_t n_rows, Change change) {
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::uint32_t l = 0; l < 5; ++l) {
      if (((rows[r] >> (4 - l)) & 1) == 0) continue;
      for (std::uint32_t dy = 0; dy < s; ++dy) {
        std::uint8_t* p =
            luma + std::size_t(y + s * r + dy) * stride + x + s * l;
        for (std::uint32_t dx = 0; dx < s; ++dx) p[dx] = change(p[dx]);
      }
    }
  }
}

// Darkens bytes [from, to) of a box row: Y' = (115 Y + 2538) >> 8.
void darken(std::uint8_t* row, std::uint32_t from, std::uint32_t to) {
  std::uint32_t j = from;
#if defined(__SSE2__)
  // 115 * 255 + 2538 fits a signed 16-bit lane.
  const __m128i zero = _mm_setzero_si128();
  const __m128i k = _mm_set1_epi16(115), add = _mm_set1_epi16(2538);
  for (; j + 16 <= to; j += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
    const __m128i lo = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), k), add), 8);
    const __m128i hi = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), k), add), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + j),
                     _mm_packus_epi16(lo, hi));
  }
#endif
  for (; j < to; ++j)
    row[j] = static_cast<std::uint8_t>((115 * row[j] + 2538) >> 8);
}

// Halves the distance to 128 of `n` chroma bytes: (C + 128) >> 1, which is
// C / 2 + 64.
void towards_grey(std::uint8_t* row, std::uint32_t n) {
  std::uint32_t j = 0;
#if defined(__SSE2__)
  const __m128i low7 = _mm_set1_epi8(0x7F), half = _mm_set1_epi8(64);
  for (; j + 16 <= n; j += 16) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(row + j),
        _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(v, 1), low7), half));
  }
#endif
  for (; j < n; ++j) row[j] = static_cast<std::uint8_t>((row[j] + 128) >> 1);
}

}  // namespace

std::optional<WatermarkBox> WatermarkPlacement(std::uint32_t width,
                                               std::uint32_t height,
                                               std::uint32_t stride) {
  if (width < 180 || height < 100 || stride < width) return std::nullopt;
  const std::uint32_t s = std::clamp<std::uint32_t>(height / 360, 1, 4);
  if (width < 113 * s || height < 35 * s) return std::nullopt;
  return WatermarkBox{s, (width - 101 * s) & ~1u, (height - 25 * s) & ~1u,
                      89 * s, 15 * s};
}

std::optional<std::array<std::uint8_t, 7>> WatermarkGlyph(char letter) {
  for (const Glyph& g : GLYPHS)
    if (g.letter == letter) return g.rows;
  return std::nullopt;
}

void DrawWatermark(std::uint8_t* picture, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride) {
  if (picture == nullptr) return;
  const auto box = WatermarkPlacement(width, height, stride);
  if (!box) return;
  const std::uint32_t s = box->scale;
  const std::uint32_t n = 2 * s;  // the corner cut

  // A corner pixel is inside when its distances from the cut's inner edges,
  // dv rows and dh columns, add up to less than n; so each row of the box is
  // one run [dv, width - dv), with dv 0 between the cut rows.
  for (std::uint32_t i = 0; i < box->height; ++i) {
    std::uint32_t dv = 0;
    if (i < n)
      dv = n - 1 - i;
    else if (i >= 13 * s)
      dv = i - 13 * s;
    darken(picture + std::size_t(box->y + i) * stride + box->x, dv,
           box->width - dv);
  }

  // Chroma halves its distance to 128 over the whole rectangle.
  std::uint8_t* chroma = picture + std::size_t(stride) * height;
  const std::uint32_t chroma_bytes = box->width & ~1u;
  for (std::uint32_t r = box->y / 2; r < (box->y + box->height) / 2; ++r) {
    towards_grey(chroma + std::size_t(r) * stride + box->x, chroma_bytes);
  }

  draw_cells(
      picture, stride, box->x + 6 * s, box->y + 5 * s, s, ICON, 5,
      [](std::uint8_t y) { return static_cast<std::uint8_t>((y + 675) >> 2); });
  for (std::size_t k = 0; k < WORD.size(); ++k) {
    const auto glyph = WatermarkGlyph(WORD[k]);
    if (!glyph) continue;
    draw_cells(picture, stride, box->x + s * (15 + 7 * std::uint32_t(k)),
               box->y + 4 * s, s, glyph->data(), glyph->size(),
               [](std::uint8_t y) {
                 return static_cast<std::uint8_t>((52 * y + 47940) >> 8);
               });
  }
}

}  // namespace plugin::effects
