/*
 * Passes pictures from a writer to the texture's callback through three pixel buffers, each with
 * its own size. A writer fills the back buffer outside the lock, hand_over swaps it with the ready
 * one, and ProvidePixelBuffer moves a fresh ready one to the front. The mutex covers just the
 * swaps and fresh_, so neither side waits for pixel work. back_index_ is read without the lock, so
 * calls that write must come one at a time.
 */
#include "plugin/preview/preview_texture.h"

#include <algorithm>
#include <utility>

#include "plugin/preview/nv12_to_rgba.h"

namespace plugin::preview {

namespace {

using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb SWEEP = {56, 189, 248};
constexpr Rgb GRID_LINE = {52, 64, 84};
constexpr Rgb BARS[6] = {{30, 41, 59},    {16, 185, 129}, {56, 189, 248},
                         {167, 139, 250}, {245, 158, 11}, {239, 68, 68}};

// The pattern's colour at (x, y) on a w x h buffer, both at least 1.
Rgb pattern_colour(std::uint32_t frame_index, std::uint32_t x, std::uint32_t y,
                   std::uint32_t w, std::uint32_t h) {
  // 6 * frame wraps at 32 bits, as the frame index does.
  const std::uint32_t offset = (6u * frame_index) % w;
  // A 12-pixel band that moves 6 pixels left per frame and wraps around: for w = 640 and frame 1
  // it covers columns 634-639 and 0-5. The sum is taken in 64 bits so that it cannot wrap.
  if ((std::uint64_t(offset) + x) % w <= 11) return SWEEP;
  if (x == w / 3 || x == std::uint64_t(2) * w / 3 || y == h / 3 ||
      y == std::uint64_t(2) * h / 3)
    return GRID_LINE;
  if (y < h / 12)
    return BARS[std::min<std::uint64_t>(6 * std::uint64_t(x) / w, 5)];
  // g runs from 0 to at most 39 down the picture.
  const auto g = static_cast<std::uint32_t>(40 * std::uint64_t(y) / h);
  return {14, static_cast<std::uint8_t>(g / 2 + 20),
          static_cast<std::uint8_t>(g + 30)};
}

}  // namespace

// The callback captures this, so the object must stay at its address while texture_ can call it.
PreviewTexture::PreviewTexture(std::uint32_t width, std::uint32_t height)
    : texture_([this](std::size_t w, std::size_t h) {
        return ProvidePixelBuffer(w, h);
      }) {
  for (std::size_t i = 0; i < 3; ++i) {
    pixels_[i].assign(std::size_t(width) * height * 4, 255);
    widths_[i] = width;
    heights_[i] = height;
  }
  // Publishing frame 0 gives the first callback a fresh picture.
  FillTestPattern(0);
}

void PreviewTexture::PublishNv12Frame(const std::uint8_t* picture,
                                      std::uint32_t width, std::uint32_t height,
                                      std::uint32_t stride) {
  const std::uint32_t b = back_index_;
  // Compares with this buffer's own size; after a change of size, each buffer is resized when its
  // turn comes.
  if (widths_[b] != width || heights_[b] != height) {
    widths_[b] = width;
    heights_[b] = height;
    pixels_[b].resize(std::size_t(width) * height * 4);
  }
  ConvertNv12ToRgba(picture, width, height, stride, pixels_[b].data());
  hand_over();
}

void PreviewTexture::FillTestPattern(std::uint32_t frame_index) {
  const std::uint32_t b = back_index_;
  const std::uint32_t w = widths_[b];
  const std::uint32_t h = heights_[b];
  std::uint8_t* out = pixels_[b].data();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x, out += 4) {
      const Rgb c = pattern_colour(frame_index, x, y, w, h);
      out[0] = c[0];
      out[1] = c[1];
      out[2] = c[2];
      out[3] = 255;
    }
  }
  hand_over();
}

void PreviewTexture::hand_over() {
  std::lock_guard lock(mutex_);
  // A ready picture not yet fetched becomes the back buffer and is overwritten, so the newest one
  // wins.
  std::swap(back_index_, ready_index_);
  fresh_ = true;
}

const PixelBuffer* PreviewTexture::ProvidePixelBuffer(std::size_t,
                                                      std::size_t) {
  std::uint32_t f;
  {
    std::lock_guard lock(mutex_);
    // Without a fresh picture the front one is given again; swapping anyway would bring back an
    // older one.
    if (fresh_) {
      std::swap(front_index_, ready_index_);
      fresh_ = false;
    }
    f = front_index_;
  }
  // Writers reach only the back buffer, never the front one.
  PixelBuffer& out = pixel_buffers_[f];
  out.buffer = pixels_[f].data();
  out.width = widths_[f];
  out.height = heights_[f];
  return &out;
}

}  // namespace plugin::preview
