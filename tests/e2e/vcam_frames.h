// The known NV12 frames the virtual camera's end-to-end tests publish in the
// ring, and how the tests recognise what reaches the camera's consumers:
// those frames (copied or scaled by nearest neighbour), the privacy slate
// and the placeholder.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace vx_test {

inline constexpr std::uint32_t kVcamSeeds = 8;

// Frame `seed` of `w` × `h` with stride `w`: every byte a hash of its
// offset and the seed, so any two frames differ nearly everywhere.
inline std::vector<std::uint8_t> VcamFrame(std::uint32_t w, std::uint32_t h,
                                           std::uint32_t seed) {
  std::vector<std::uint8_t> f(std::size_t{w} * h * 3 / 2);
  std::uint32_t x = 0x9E3779B9u * (seed + 1);
  for (std::size_t i = 0; i < f.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    f[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return f;
}

// `src` (sw × sh, stride sw) scaled to dw × dh by nearest neighbour with
// truncating arithmetic, chroma by pairs.
inline std::vector<std::uint8_t> ScaledNearest(
    const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
    std::uint32_t dw, std::uint32_t dh) {
  std::vector<std::uint8_t> d(std::size_t{dw} * dh * 3 / 2);
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x)
      d[std::size_t{y} * dw + x] =
          src[std::size_t{y} * sh / dh * sw + std::size_t{x} * sw / dw];
  const std::uint8_t* suv = src.data() + std::size_t{sw} * sh;
  std::uint8_t* duv = d.data() + std::size_t{dw} * dh;
  for (std::uint32_t y = 0; y < dh / 2; ++y)
    for (std::uint32_t x = 0; x < dw; x += 2) {
      std::size_t sy = std::size_t{y} * (sh / 2) / (dh / 2);
      std::size_t sx = 2 * (std::size_t{x / 2} * (sw / 2) / (dw / 2));
      duv[std::size_t{y} * dw + x] = suv[sy * sw + sx];
      duv[std::size_t{y} * dw + x + 1] = suv[sy * sw + sx + 1];
    }
  return d;
}

inline bool IsSlate(const std::vector<std::uint8_t>& f, std::uint32_t w,
                    std::uint32_t h) {
  const std::size_t luma = std::size_t{w} * h;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (f[i] != (i < luma ? 18 : 128)) return false;
  return true;
}

// The placeholder's middle row: the ramp value and an 18-pixel (or, at the
// right edge, shorter) stripe of 178.
inline bool IsPlaceholder(const std::vector<std::uint8_t>& f, std::uint32_t w,
                          std::uint32_t h) {
  const std::uint32_t y = h / 2;
  const std::uint8_t ramp = static_cast<std::uint8_t>(26 + y * 20 / h);
  std::uint32_t stripe = 0;
  for (std::uint32_t x = 0; x < w; ++x) {
    std::uint8_t v = f[std::size_t{y} * w + x];
    if (v == 178)
      ++stripe;
    else if (v != ramp)
      return false;
  }
  return stripe >= 1 && stripe <= 18;
}

// Returns the seed of the known frame `f` is (after scaling from
// `src_w` × `src_h` when the sizes differ), or -1.
class VcamFrameMatcher {
 public:
  VcamFrameMatcher(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t w,
                   std::uint32_t h) {
    for (std::uint32_t s = 0; s < kVcamSeeds; ++s) {
      auto f = VcamFrame(src_w, src_h, s);
      expected_.push_back(
          src_w == w && src_h == h ? f : ScaledNearest(f, src_w, src_h, w, h));
    }
  }
  int Match(const std::vector<std::uint8_t>& f) const {
    for (std::size_t s = 0; s < expected_.size(); ++s)
      if (expected_[s].size() == f.size() &&
          std::memcmp(expected_[s].data(), f.data(), f.size()) == 0)
        return static_cast<int>(s);
    return -1;
  }

 private:
  std::vector<std::vector<std::uint8_t>> expected_;
};

}  // namespace vx_test
