/*
 * Converts a picture two luma rows at a time, because both rows read the same chroma row. The
 * first overload asks for the best instruction set and passes it to the second, which checks its
 * arguments, picks a block-row loop once and calls it for each whole pair of rows. The scalar loop
 * defined here serves the Scalar level directly and defines the arithmetic that the vector loops
 * must reproduce.
 */
#include "plugin/preview/nv12_to_rgba.h"

#include <algorithm>

#include "plugin/preview/nv12_to_rgba_kernels.h"

namespace plugin::preview {

namespace {

detail::BlockRowFn block_row_for(core::SimdLevel level) {
  switch (level) {
    case core::SimdLevel::Scalar:
      break;
#if defined(__x86_64__) || defined(__i386__)
    case core::SimdLevel::Sse2:
      return detail::block_row_sse2;
    case core::SimdLevel::Avx2:
      return detail::block_row_avx2;
    case core::SimdLevel::Avx512:
      return detail::block_row_avx512;
#else
    case core::SimdLevel::Sse2:
    case core::SimdLevel::Avx2:
    case core::SimdLevel::Avx512:
      break;  // never offered off x86
#endif
  }
  return detail::block_row_scalar;
}

std::uint8_t clamp_byte(int v) {
  return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

}  // namespace

void ConvertNv12ToRgba(const std::uint8_t* picture, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride,
                       std::uint8_t* destination) {
  ConvertNv12ToRgba(core::best_simd_level(), picture, width, height, stride,
                    destination);
}

void ConvertNv12ToRgba(core::SimdLevel level, const std::uint8_t* picture,
                       std::uint32_t width, std::uint32_t height,
                       std::uint32_t stride, std::uint8_t* destination) {
  // Rejected input leaves the destination untouched and reports nothing to the caller.
  if (picture == nullptr || destination == nullptr || stride < width) return;
  const detail::BlockRowFn fn = block_row_for(level);
  const std::size_t out_stride = std::size_t(width) * 4;
  const std::uint8_t* chroma = picture + std::size_t(stride) * height;
  // Written as r + 1 < height because height - 1 would wrap for an empty picture. With height 5, r
  // takes 0 and 2, and row 4 is left alone.
  for (std::uint32_t r = 0; r + 1 < height; r += 2) {
    const detail::BlockRow row{
        picture + std::size_t(r) * stride,
        picture + std::size_t(r + 1) * stride,
        chroma + std::size_t(r / 2) * stride,
        destination + std::size_t(r) * out_stride,
        destination + std::size_t(r + 1) * out_stride,
    };
    fn(row, 0, width & ~1u);
  }
}

namespace detail {

void block_row_scalar(const BlockRow& row, std::size_t from, std::size_t n) {
  for (std::size_t c = from; c + 1 < n; c += 2) {
    const int u = row.chroma[c];
    const int v = row.chroma[c + 1];
    // The +128 rounding term is folded into these.
    const int dr = 409 * v - 52224;
    const int dg = 39552 - 100 * u - 208 * v;
    const int db = 516 * u - 65920;
    const auto put = [&](std::uint8_t luma, std::uint8_t* out) {
      // Y 81, U 90, V 240 gives y = 19370 and dr = 45936, so red is 65306 >> 8 = 255. Blue is -110
      // >> 8 = -1, which the clamp turns into 0.
      const int y = 298 * int(luma) - 4768;
      out[0] = clamp_byte((y + dr) >> 8);
      out[1] = clamp_byte((y + dg) >> 8);
      out[2] = clamp_byte((y + db) >> 8);
      out[3] = 255;
    };
    put(row.luma0[c], row.out0 + c * 4);
    put(row.luma0[c + 1], row.out0 + c * 4 + 4);
    put(row.luma1[c], row.out1 + c * 4);
    put(row.luma1[c + 1], row.out1 + c * 4 + 4);
  }
}

}  // namespace detail

}  // namespace plugin::preview
