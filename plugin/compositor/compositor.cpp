/*
 * Keeps the latest NV12 picture of four slots, arranges them by the chosen layout and hands the
 * result to a PresentTarget as a ring frame and, if allowed, a preview. The store methods put a
 * picture into its slot under that slot's frame_mutex, then ComposeAfterStore decides whether to
 * present it directly, compose the canvas or let it wait. PresentFrame is the common last step and
 * adds mirroring, effects and the badge. compose_mutex_ guards the canvas, the work buffer and the
 * calls to the target; where both locks are needed it is taken before a frame_mutex. Layout, slot
 * choice and switches are atomics, so a change takes effect from the next composition on.
 */
#include "plugin/compositor/compositor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/decode/chroma_interleave.h"
#include "plugin/compositor/row_gather.h"
#include "plugin/effects/watermark.h"

namespace vx_texture {
namespace {

// Luma values for plain areas. Together with the neutral chroma of 128 that FillNv12 writes they
// show as greys.
constexpr std::uint8_t kBackgroundLuma = 18;
constexpr std::uint8_t kDividerLuma = 36;
constexpr std::uint8_t kBorderLuma = 190;
constexpr std::uint8_t kSlateLuma = 16;

// NV12 shares one chroma pair among 2 × 2 pixels, so crop origins and sizes are rounded down to
// even numbers: 7 becomes 6.
std::uint32_t even(std::uint32_t v) { return v & ~1u; }

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps a slot number taken from the atomics inside the four slots; 9 is read as 3.
std::uint8_t clamp_slot(std::uint8_t s) { return s > 3 ? 3 : s; }

}  // namespace

// A name that matches nothing here gives the single layout.
std::uint8_t LayoutFromName(std::string_view name) {
  if (name == "pip" || name == "picture_in_picture") return LAYOUT_PIP;
  if (name == "split" || name == "side_by_side") return LAYOUT_SPLIT;
  if (name == "grid" || name == "quad") return LAYOUT_GRID;
  return LAYOUT_SINGLE;
}

// Expects a buffer of width × height × 3 / 2 bytes with no padding between rows. Chroma 128 means
// no colour.
void FillNv12(std::uint8_t* buffer, std::uint32_t width, std::uint32_t height,
              std::uint8_t luma) {
  const std::size_t plane = std::size_t{width} * height;
  std::memset(buffer, luma, plane);
  std::memset(buffer + plane, 128, plane / 2);
}

// Without fill the whole picture is taken and may be stretched. With fill the longer side is
// cropped around the middle to the shape of the target: 1280 × 720 into 638 × 720 takes a window
// 638 wide starting at even(321) = 320.
SourceWindow BlitSourceWindow(std::uint32_t W, std::uint32_t H, std::uint32_t w,
                              std::uint32_t h, bool fill) {
  SourceWindow win{0, 0, even(W), even(H)};
  if (!fill || w == 0 || h == 0) return win;
  // Comparing the cross products W × h and H × w compares the two aspect ratios without rounding;
  // 64 bits keep them from overflowing.
  const std::uint64_t wide = std::uint64_t{win.width} * h;
  const std::uint64_t tall = std::uint64_t{win.height} * w;
  if (wide > tall) {
    const auto cw = even(static_cast<std::uint32_t>(std::uint64_t{win.height} * w / h));
    // A crop below 2 would leave no chroma pair, so the window then stays whole.
    if (cw >= 2 && cw < win.width) {
      win.x = even((win.width - cw) / 2);
      win.width = cw;
    }
  } else if (wide < tall) {
    const auto ch = even(static_cast<std::uint32_t>(std::uint64_t{win.width} * h / w));
    if (ch >= 2 && ch < win.height) {
      win.y = even((win.height - ch) / 2);
      win.height = ch;
    }
  }
  return win;
}

bool BlitNv12(const DecodedFrame& src, std::uint8_t* canvas, std::uint32_t canvas_width,
              std::uint32_t canvas_height, std::uint32_t x, std::uint32_t y, std::uint32_t w,
              std::uint32_t h, bool fill) {
  return BlitNv12(core::best_simd_level(), src, canvas, canvas_width, canvas_height, x, y, w, h,
                  fill);
}

// Scales by taking the nearest source pixel at or before each position. It returns false with the
// canvas untouched if the picture is unusable or the rectangle does not fit. x and y have to be
// even, because x also serves as the byte offset in the chroma rows, where U lies at even places.
bool BlitNv12(core::SimdLevel level, const DecodedFrame& src, std::uint8_t* canvas,
              std::uint32_t canvas_width, std::uint32_t canvas_height, std::uint32_t x,
              std::uint32_t y, std::uint32_t w, std::uint32_t h, bool fill) {
  const std::uint32_t W = src.width, H = src.height, S = src.stride;
  if (!src.valid || W < 2 || H < 2 || S < W || w < 2 || h < 2) return false;
  // Added in 64 bits, so a huge x or y cannot wrap around and pass the test.
  if (std::uint64_t{x} + w > canvas_width || std::uint64_t{y} + h > canvas_height) return false;
  if (!src.complete()) return false;

  const SourceWindow win = BlitSourceWindow(W, H, w, h, fill);
  const std::uint8_t* luma = src.luma();
  // A planar chroma is read as it lies, only the rows and pairs the
  // rectangle takes; the interleaved rows are made only for a reader that
  // reads them all.
  const platform::decode::PlanarChroma* planar = src.planar();
  const std::uint8_t* chroma = planar != nullptr ? nullptr : src.chroma();
  std::uint8_t* dst_luma = canvas;
  std::uint8_t* dst_chroma = canvas + std::size_t{canvas_width} * canvas_height;
  // A chroma row has half as many samples but two bytes for each, so x stays the same while y is
  // halved. The rectangle at 872, 480 starts in chroma row 240 at byte 872.
  const auto dst_chroma_row = [&](std::uint32_t i) {
    return dst_chroma + std::size_t{y / 2 + i} * canvas_width + x;
  };

  // With equal sizes and no crop the rows can be copied. The origin has to be zero, since the copy
  // starts at the first source byte.
  if (win.x == 0 && win.y == 0 && win.width == w && win.height == h) {
    for (std::uint32_t i = 0; i < h; ++i) {
      std::memcpy(dst_luma + std::size_t{y + i} * canvas_width + x, luma + std::size_t{i} * S, w);
    }
    for (std::uint32_t i = 0; i < h / 2; ++i) {
      if (planar != nullptr) {
        // A planar row holds one byte per pair and has a stride of its own, so S does not apply.
        const std::size_t at = std::size_t{i} * planar->stride;
        platform::decode::InterleaveChroma(level, planar->u + at, planar->v + at,
                                           dst_chroma_row(i), w / 2);
      } else {
        std::memcpy(dst_chroma_row(i), chroma + std::size_t{i} * S, w);
      }
    }
    return true;
  }

  // Steps are fixed point with 16 fraction bits. 1920 columns into 640 give 196608, which is 3.0,
  // so column 5 reads source column 15. The division rounds down, so the last column stays inside
  // the window without a clamp.
  const std::uint64_t step_x = std::uint64_t{win.width} * 65536 / w;
  const std::uint64_t step_y = std::uint64_t{win.height} * 65536 / h;
  const std::uint32_t pairs = w / 2, rows = h / 2;
  // Chroma steps count pairs: half the window, times 65536, over half the target. 1920 into 640
  // again gives 3.0. The window's origin is even, so its pair position is exact too.
  const std::uint64_t cstep_x = std::uint64_t{win.width} * 32768 / pairs;
  const std::uint64_t cstep_y = std::uint64_t{win.height} * 32768 / rows;
  const auto chroma_row = [&](std::uint32_t i) {
    return std::min<std::uint64_t>(H / 2 - 1, (std::uint64_t{win.y} * 32768 + i * cstep_y) >> 16);
  };
  // The same source columns worked out once for all rows, then each row
  // gathered by the plan. `plan_for` takes the offsets and how many bytes
  // from a row's start may be read.
  const auto gather_blit = [&](auto plan_for, auto gather_row) {
    // Sized for a luma row and used again for chroma, which needs at most the same number of
    // entries.
    std::vector<std::uint32_t> offsets(w);
    std::uint64_t pos = std::uint64_t{win.x} * 65536;
    for (std::uint32_t j = 0; j < w; ++j, pos += step_x) {
      offsets[j] = static_cast<std::uint32_t>(pos >> 16);
    }
    const auto luma_plan = plan_for(offsets.data(), std::size_t{w}, S);
    // The source rows a blit reads lie apart, one stream each, which the
    // hardware finds late: the next one is asked for while this one is read.
    const auto prefetch = [](const std::uint8_t* row, std::uint32_t from, std::uint32_t to) {
      // Starts at a multiple of 64 and steps by 64 bytes up to the last offset. The offsets rise
      // from left to right, so the first and the last one bound what a row reads.
      for (std::uint32_t at = from & ~63u; at <= to; at += 64) __builtin_prefetch(row + at);
    };
    const auto luma_row = [&](std::uint32_t i) {
      return std::min<std::uint64_t>(H - 1, (std::uint64_t{win.y} * 65536 + i * step_y) >> 16);
    };
    for (std::uint32_t i = 0; i < h; ++i) {
      if (i + 1 < h) prefetch(luma + luma_row(i + 1) * S, offsets[0], offsets[w - 1]);
      gather_row(luma_plan, luma + luma_row(i) * S, dst_luma + std::size_t{y + i} * canvas_width + x);
    }
    // Overwrites the luma offsets, so it has to follow the luma loop, whose prefetch still reads
    // them.
    pos = std::uint64_t{win.x} * 32768;
    if (planar != nullptr) {
      // Each row's U and V pairs gathered apart, then interleaved.
      for (std::uint32_t k = 0; k < pairs; ++k, pos += cstep_x) {
        offsets[k] = static_cast<std::uint32_t>(pos >> 16);
      }
      const auto pair_plan = plan_for(offsets.data(), std::size_t{pairs}, planar->stride);
      // One gathered row of each plane, used again for the following rows.
      std::vector<std::uint8_t> u(pairs), v(pairs);
      for (std::uint32_t i = 0; i < rows; ++i) {
        if (i + 1 < rows) {
          const std::size_t next = chroma_row(i + 1) * planar->stride;
          prefetch(planar->u + next, offsets[0], offsets[pairs - 1]);
          prefetch(planar->v + next, offsets[0], offsets[pairs - 1]);
        }
        const std::size_t at = chroma_row(i) * planar->stride;
        gather_row(pair_plan, planar->u + at, u.data());
        gather_row(pair_plan, planar->v + at, v.data());
        platform::decode::InterleaveChroma(level, u.data(), v.data(), dst_chroma_row(i), pairs);
      }
      return;
    }
    for (std::uint32_t k = 0; k < pairs; ++k, pos += cstep_x) {
      // Pair 3 lies at bytes 6 and 7. Both get an entry, so the gather treats chroma as plain
      // bytes and keeps U before V.
      offsets[2 * k] = static_cast<std::uint32_t>((pos >> 16) * 2);
      offsets[2 * k + 1] = offsets[2 * k] + 1;
    }
    const auto chroma_plan = plan_for(offsets.data(), std::size_t{pairs} * 2, S);
    for (std::uint32_t i = 0; i < rows; ++i) {
      if (i + 1 < rows) {
        prefetch(chroma + chroma_row(i + 1) * S, offsets[0], offsets[2 * pairs - 1]);
      }
      gather_row(chroma_plan, chroma + chroma_row(i) * S, dst_chroma_row(i));
    }
  };
  // A level other than the two handled here goes on to the plain loops below, which work from the
  // same steps and source rows.
  if (level == core::SimdLevel::Avx512) {
    gather_blit([](const std::uint32_t* o, std::size_t n,
                   std::size_t) { return detail::PlanGather(o, n); },
                [](const auto& plan, const std::uint8_t* from, std::uint8_t* to) {
                  detail::GatherRowAvx512(plan, from, to);
                });
    return true;
  }
  if (level == core::SimdLevel::Avx2) {
    // 16-byte shuffles, within the bytes a row start has to read.
    gather_blit([](const std::uint32_t* o, std::size_t n,
                   std::size_t readable) { return detail::PlanGather16(o, n, readable); },
                [](const auto& plan, const std::uint8_t* from, std::uint8_t* to) {
                  detail::GatherRowAvx2(plan, from, to);
                });
    return true;
  }
  for (std::uint32_t i = 0; i < h; ++i) {
    const std::uint64_t row =
        std::min<std::uint64_t>(H - 1, (std::uint64_t{win.y} * 65536 + i * step_y) >> 16);
    const std::uint8_t* s = luma + row * S;
    std::uint8_t* d = dst_luma + std::size_t{y + i} * canvas_width + x;
    // The position needs 64 bits: with 16 fraction bits, a column from 65536 on would not fit into
    // 32.
    std::uint64_t pos = std::uint64_t{win.x} * 65536;
    for (std::uint32_t j = 0; j < w; ++j, pos += step_x) d[j] = s[pos >> 16];
  }
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint64_t row = chroma_row(i);
    std::uint8_t* d = dst_chroma_row(i);
    std::uint64_t pos = std::uint64_t{win.x} * 32768;
    if (planar != nullptr) {
      const std::uint8_t* cb = planar->u + row * planar->stride;
      const std::uint8_t* cr = planar->v + row * planar->stride;
      // The position counts pairs, and the planes have one byte per pair, so it is the index as it
      // stands; the interleaved case below doubles it.
      for (std::uint32_t k = 0; k < pairs; ++k, pos += cstep_x) {
        d[2 * k] = cb[pos >> 16];
        d[2 * k + 1] = cr[pos >> 16];
      }
      continue;
    }
    const std::uint8_t* s = chroma + row * S;
    for (std::uint32_t k = 0; k < pairs; ++k, pos += cstep_x) {
      const std::uint64_t p = (pos >> 16) * 2;
      d[2 * k] = s[p];
      d[2 * k + 1] = s[p + 1];
    }
  }
  return true;
}

namespace {

// NaN would reach the float-to-integer crop.
float applied_zoom(float zoom) { return std::isnan(zoom) ? 1.0f : std::clamp(zoom, 1.0f, 3.0f); }

// Whether ScaleMirrorZoomNv12 copies (or mirrors) row by row.
bool scale_is_copy(std::uint32_t W, std::uint32_t H, std::uint32_t S, std::uint32_t w,
                   std::uint32_t h, float zoom) {
  // Has to agree with the copy branch of ScaleMirrorZoomNv12, because PresentFrame skips the
  // scaler when this holds. A zoom up to 1.01, such as 1.005, counts as none.
  return W >= 2 && H >= 2 && S >= W && applied_zoom(zoom) <= 1.01f && W == w && H == h;
}

}  // namespace

// For pictures whose chroma plane directly follows the H luma rows, padding included.
void ScaleMirrorZoomNv12(const std::uint8_t* source, std::uint32_t W, std::uint32_t H,
                         std::uint32_t S, std::uint8_t* destination, std::uint32_t w,
                         std::uint32_t h, float zoom, bool mirror) {
  ScaleMirrorZoomNv12(source, source + std::size_t{H} * S, W, H, S, destination, w, h, zoom,
                      mirror);
}

// Writes a packed picture of w × h whose rows have no padding; source and destination must not
// overlap. Sizes it cannot handle make it return without writing, and the caller is not told.
void ScaleMirrorZoomNv12(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint32_t W,
                         std::uint32_t H, std::uint32_t S, std::uint8_t* destination,
                         std::uint32_t w, std::uint32_t h, float zoom, bool mirror) {
  if (W < 2 || H < 2 || S < W || w < 2 || h < 2) return;
  const float z = applied_zoom(zoom);
  std::uint8_t* dst_luma = destination;
  std::uint8_t* dst_chroma = destination + std::size_t{w} * h;
  const std::uint32_t pairs = w / 2, rows = h / 2;

  if (z <= 1.01f && W == w && H == h) {
    for (std::uint32_t i = 0; i < h; ++i) {
      const std::uint8_t* s = luma + std::size_t{i} * S;
      std::uint8_t* d = dst_luma + std::size_t{i} * w;
      if (!mirror) {
        std::memcpy(d, s, w);
      } else {
        for (std::uint32_t j = 0; j < w; ++j) d[j] = s[w - 1 - j];
      }
    }
    for (std::uint32_t i = 0; i < rows; ++i) {
      const std::uint8_t* s = chroma + std::size_t{i} * S;
      std::uint8_t* d = dst_chroma + std::size_t{i} * w;
      if (!mirror) {
        std::memcpy(d, s, w);
      } else {
        // Mirrors whole pairs, as reversing the bytes would swap U and V. With a width of 8 the
        // first target pair comes from bytes 6 and 7.
        for (std::uint32_t k = 0; k < pairs; ++k) {
          d[2 * k] = s[2 * (pairs - 1 - k)];
          d[2 * k + 1] = s[2 * (pairs - 1 - k) + 1];
        }
      }
    }
    return;
  }

  // The zoomed picture is a centred crop. Zoom 2 on 1920 × 1080 takes 960 × 540 from 480, 270. The
  // lower limit of 2 keeps at least one chroma pair, and the min below keeps the subtraction from
  // wrapping.
  const std::uint32_t cw = std::max(2u, even(static_cast<std::uint32_t>(W / z)));
  const std::uint32_t ch = std::max(2u, even(static_cast<std::uint32_t>(H / z)));
  const std::uint32_t ox = even((W - std::min(cw, W)) / 2);
  const std::uint32_t oy = even((H - std::min(ch, H)) / 2);
  // The source column (pair) of every destination column (pair), mirror
  // included, worked out once; a destination row whose source row is the
  // previous one's is a copy of that row, as zooming in makes most rows.
  const std::uint64_t step_x = std::uint64_t{cw} * 65536 / w;
  const std::uint64_t step_y = std::uint64_t{ch} * 65536 / h;
  std::vector<std::uint32_t> columns(w);
  std::uint64_t pos = std::uint64_t{ox} * 65536;
  for (std::uint32_t j = 0; j < w; ++j, pos += step_x) {
    // Mirroring fills the table from the right end, so the row loops need no case of their own for
    // it.
    columns[mirror ? w - 1 - j : j] =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(W - 1, pos >> 16));
  }
  // Matches no real row, so the first row is drawn and the copy from d - w cannot reach in front
  // of the buffer.
  std::uint64_t last_row = UINT64_MAX;
  for (std::uint32_t i = 0; i < h; ++i) {
    const std::uint64_t row =
        std::min<std::uint64_t>(H - 1, (std::uint64_t{oy} * 65536 + i * step_y) >> 16);
    std::uint8_t* d = dst_luma + std::size_t{i} * w;
    if (row == last_row) {
      std::memcpy(d, d - w, w);
      continue;
    }
    last_row = row;
    const std::uint8_t* s = luma + row * S;
    for (std::uint32_t j = 0; j < w; ++j) d[j] = s[columns[j]];
  }
  const std::uint64_t cstep_x = std::uint64_t{cw} * 32768 / pairs;
  const std::uint64_t cstep_y = std::uint64_t{ch} * 32768 / rows;
  std::vector<std::uint32_t> pair_at(pairs);  // byte offsets of source pairs
  pos = std::uint64_t{ox} * 32768;
  for (std::uint32_t k = 0; k < pairs; ++k, pos += cstep_x) {
    // The limit applies to the pair number and the doubling comes after it, so the offset stays on
    // the U byte.
    pair_at[mirror ? pairs - 1 - k : k] =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(W / 2 - 1, pos >> 16) * 2);
  }
  last_row = UINT64_MAX;
  for (std::uint32_t i = 0; i < rows; ++i) {
    const std::uint64_t row =
        std::min<std::uint64_t>(H / 2 - 1, (std::uint64_t{oy} * 32768 + i * cstep_y) >> 16);
    std::uint8_t* d = dst_chroma + std::size_t{i} * w;
    if (row == last_row) {
      std::memcpy(d, d - w, std::size_t{pairs} * 2);
      continue;
    }
    last_row = row;
    const std::uint8_t* s = chroma + row * S;
    for (std::uint32_t k = 0; k < pairs; ++k) std::memcpy(d + 2 * k, s + pair_at[k], 2);
  }
}

// The neutral values are 0 for exposure and temperature and 1 for contrast and saturation, with
// some slack around them. A NaN fails these comparisons and so asks for nothing.
bool StudioFxWanted(const plugin::effects::StudioFxSettings& fx) {
  return std::fabs(fx.exposure_ev) > 0.01f || std::fabs(fx.contrast - 1) > 0.01f ||
         std::fabs(fx.saturation - 1) > 0.01f || std::fabs(fx.temperature) > 0.01f ||
         fx.zoom > 1.01f || fx.look != plugin::effects::LOOK_NONE;
}

// An empty clock is replaced by the steady one; the clock paces the grid. The target is kept by
// reference and has to outlive the compositor.
Compositor::Compositor(PresentTarget& target, Clock now_ms)
    : target_(target), now_ms_(now_ms ? std::move(now_ms) : Clock(steady_ms)),
      canvas_(kCanvasBytes, 0) {}

// Copies height × stride × 3 / 2 bytes, so the caller's buffer has to be that long. It must also
// stay readable until the call returns, since the single layout presents straight from it. A bad
// slot number or null data is ignored.
void Compositor::StoreSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::uint32_t width,
                                std::uint32_t height, std::uint32_t stride,
                                std::uint64_t timestamp_100ns, bool preview_allowed) {
  if (slot >= slots_.size() || data == nullptr) return;
  {
    SlotFrame& s = slots_[slot];
    std::lock_guard lock(s.frame_mutex);
    const std::size_t size = std::size_t{height} * stride * 3 / 2;
    s.frame.data.assign(data, data + size);
    // Lets go of a decoder picture the slot held until now, as the slot has its own copy from here
    // on.
    s.frame.held.reset();
    s.frame.width = width;
    s.frame.height = height;
    s.frame.stride = stride;
    s.frame.timestamp_100ns = timestamp_100ns;
    s.frame.valid = true;
    // A changed generation tells DrawGridLocked that the quadrant on the canvas is out of date.
    ++s.generation;
  }
  ComposeAfterStore(slot, data, width, height, stride, timestamp_100ns, preview_allowed);
}

// Takes a share in the decoder's picture instead of copying it. Without an owner, luma and some
// form of chroma the call does nothing.
void Compositor::StoreSlotPicture(std::uint8_t slot, const platform::decode::Nv12Picture& picture,
                                  std::uint64_t timestamp_100ns, bool preview_allowed) {
  if (slot >= slots_.size() || !picture.owner || picture.luma == nullptr ||
      (picture.chroma == nullptr && picture.planar == nullptr)) {
    return;
  }
  // The picture it replaces goes back to its decoder outside the lock.
  std::shared_ptr<const void> previous = picture.owner;
  {
    SlotFrame& s = slots_[slot];
    std::lock_guard lock(s.frame_mutex);
    // The variable goes in as a share in the new picture and comes out holding the old one, so the
    // slot gains and gives up ownership in one step.
    s.frame.held.swap(previous);
    s.frame.held_luma = picture.luma;
    s.frame.held_chroma = picture.chroma;
    s.frame.held_planar = picture.planar;
    s.frame.width = picture.width;
    s.frame.height = picture.height;
    s.frame.stride = picture.stride;
    s.frame.timestamp_100ns = timestamp_100ns;
    s.frame.valid = true;
    ++s.generation;
  }
  previous.reset();
  // Null data tells ComposeAfterStore to read the picture from the slot.
  ComposeAfterStore(slot, nullptr, picture.width, picture.height, picture.stride,
                    timestamp_100ns, preview_allowed);
}

// Called after the slot's lock is released, since the paths below take compose_mutex_ first and a
// frame_mutex second.
void Compositor::ComposeAfterStore(std::uint8_t slot, const std::uint8_t* data,
                                   std::uint32_t width, std::uint32_t height,
                                   std::uint32_t stride, std::uint64_t timestamp_100ns,
                                   bool preview_allowed) {
  const std::uint8_t mode = layout.load(std::memory_order_acquire);
  const std::uint8_t primary = primary_slot.load(std::memory_order_acquire);
  const std::uint8_t secondary = secondary_slot.load(std::memory_order_acquire);
  switch (mode) {
    case LAYOUT_PIP:
    case LAYOUT_SPLIT:
      if (slot == primary || slot == secondary) ComposeAndPresent(timestamp_100ns, preview_allowed);
      return;
    case LAYOUT_GRID: {
      // The primary slot sets the pace of the grid: each of its pictures causes a composition. The
      // time kept below is not touched here, so the interval counts from compositions started by
      // the other slots.
      if (slot == primary) {
        ComposeAndPresent(timestamp_100ns, preview_allowed);
        return;
      }
      const std::int64_t now = now_ms_();
      std::int64_t last = last_grid_compose_ms_.load();
      // One of several slots that pass the interval at once composes.
      if (now - last > 24 && last_grid_compose_ms_.compare_exchange_strong(last, now)) {
        ComposeAndPresent(timestamp_100ns, preview_allowed);
        return;
      }
      // The picture waits for the next composition, but goes into the kept
      // grid now, while this thread's cache still holds the rows it was
      // decoded into; the composition then finds its quadrant drawn. Unless
      // a composition holds the canvas: that one, or the next, draws it.
      std::unique_lock lock(compose_mutex_, std::try_to_lock);
      // If the canvas holds something other than a grid, this would have to draw all quadrants, so
      // that is left to the next composition.
      if (lock.owns_lock() && grid_in_canvas_) DrawGridLocked();
      return;
    }
    default:
      // Pictures of slots that are not on air are stored and nothing more.
      if (slot != primary) return;
      std::lock_guard lock(compose_mutex_);
      if (data != nullptr) {
        PresentFrame(data, data + std::size_t{height} * stride, width, height, stride,
                     timestamp_100ns, preview_allowed);
        return;
      }
      // Only this slot's thread stores into the slot: its picture is still
      // the one just received.
      SlotFrame& s = slots_[slot];
      // Held through the presentation, so the picture cannot be invalidated or given back while it
      // is read.
      std::lock_guard frame_lock(s.frame_mutex);
      PresentFrame(s.frame.luma(), s.frame.chroma(), width, height, stride, timestamp_100ns,
                   preview_allowed);
      return;
  }
}

void Compositor::ComposeAndPresent(std::uint64_t timestamp_100ns, bool preview_allowed) {
  std::lock_guard lock(compose_mutex_);
  ComposeLocked(timestamp_100ns, preview_allowed);
}

// The caller holds compose_mutex_, as this writes to the canvas. The result says whether the slot
// has a picture, so that the layouts know if there is something to present.
bool Compositor::DrawSlot(std::uint8_t slot, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                          std::uint32_t h, bool fill) {
  SlotFrame& s = slots_[slot];
  std::lock_guard lock(s.frame_mutex);
  if (!s.frame.valid) return false;
  BlitNv12(s.frame, canvas_.data(), kCanvasWidth, kCanvasHeight, x, y, w, h, fill);
  return true;
}

// Draws the 640 × 360 quadrants whose slot changed since the last grid, or all four when the
// canvas held something else. The caller holds compose_mutex_. The result tells whether a slot has
// a picture, counting the quadrants that were kept.
bool Compositor::DrawGridLocked() {
  constexpr std::uint32_t kQuadrantX[4] = {0, 640, 0, 640};
  constexpr std::uint32_t kQuadrantY[4] = {0, 0, 360, 360};
  std::uint8_t* canvas = canvas_.data();
  bool any = false;
  for (std::uint8_t slot = 0; slot < slots_.size(); ++slot) {
    SlotFrame& s = slots_[slot];
    std::lock_guard lock(s.frame_mutex);
    any |= s.frame.valid;
    // The quadrants tile the canvas, so one kept from the last grid is what
    // drawing it again would give.
    if (grid_in_canvas_ && grid_generation_[slot] == s.generation) continue;
    // Noted under the frame lock, so it belongs to the very picture drawn below. One stored later
    // raises the number again and is drawn next time.
    grid_generation_[slot] = s.generation;
    const std::uint32_t x = kQuadrantX[slot], y = kQuadrantY[slot];
    if (s.frame.valid &&
        BlitNv12(s.frame, canvas, kCanvasWidth, kCanvasHeight, x, y, 640, 360, false)) {
      continue;
    }
    // An empty slot, or a picture the blit refuses, gets plain background, which also removes what
    // the quadrant showed before.
    for (std::uint32_t row = y; row < y + 360; ++row) {
      std::memset(canvas + std::size_t{row} * kCanvasWidth + x, kBackgroundLuma, 640);
    }
    std::uint8_t* chroma = canvas + std::size_t{kCanvasWidth} * kCanvasHeight;
    for (std::uint32_t row = y / 2; row < (y + 360) / 2; ++row) {
      std::memset(chroma + std::size_t{row} * kCanvasWidth + x, 128, 640);
    }
  }
  // From here on quadrants may be kept. Code that puts something else on the canvas has to clear
  // this flag, or a later grid would keep parts of it.
  grid_in_canvas_ = true;
  // The lines lie on the inner edges of the quadrants, columns 639 and 640 and rows 359 and 360. A
  // redrawn quadrant paints over them, so they are drawn afterwards on each pass.
  for (std::uint32_t row = 0; row < kCanvasHeight; ++row) {
    canvas[std::size_t{row} * kCanvasWidth + 639] = kDividerLuma;
    canvas[std::size_t{row} * kCanvasWidth + 640] = kDividerLuma;
  }
  // Canvas rows have no padding, so one fill covers both rows.
  std::memset(canvas + std::size_t{359} * kCanvasWidth, kDividerLuma, 2 * kCanvasWidth);
  return any;
}

// The caller holds compose_mutex_. A timestamp of 0 means that no new picture caused the call; the
// single layout then uses the stored picture's own time.
void Compositor::ComposeLocked(std::uint64_t timestamp_100ns, bool preview_allowed) {
  const std::uint8_t mode = layout.load(std::memory_order_acquire);
  const std::uint8_t p = clamp_slot(primary_slot.load(std::memory_order_acquire));
  const std::uint8_t s = clamp_slot(secondary_slot.load(std::memory_order_acquire));

  std::uint8_t* canvas = canvas_.data();
  bool any = false;
  if (mode != LAYOUT_PIP && mode != LAYOUT_SPLIT && mode != LAYOUT_GRID) {
    {
      SlotFrame& slot = slots_[p];
      std::lock_guard lock(slot.frame_mutex);
      // Presented from the slot itself without touching the canvas, so a grid kept there stays
      // usable.
      if (slot.frame.valid) {
        PresentFrame(slot.frame.luma(), slot.frame.chroma(), slot.frame.width,
                     slot.frame.height, slot.frame.stride,
                     timestamp_100ns > 0 ? timestamp_100ns : slot.frame.timestamp_100ns,
                     preview_allowed);
        return;
      }
    }
    // The slot on air has no picture while others have: it shows as an
    // empty slot does, not as the last picture presented, another phone's.
    for (std::uint8_t other = 0; other < slots_.size() && !any; ++other) {
      any = other != p && SlotValid(other);
    }
    // With no picture in the four slots nothing is presented.
    if (!any) return;
    grid_in_canvas_ = false;
    FillNv12(canvas, kCanvasWidth, kCanvasHeight, kBackgroundLuma);
  } else if (mode == LAYOUT_GRID) {
    any = DrawGridLocked();
  } else {
    grid_in_canvas_ = false;
    FillNv12(canvas, kCanvasWidth, kCanvasHeight, kBackgroundLuma);
  }
  if (mode == LAYOUT_PIP) {
    any |= DrawSlot(p, 0, 0, 1280, 720, false);
    // The inset ends at 872 + 384 = 1256 and 480 + 216 = 696, which leaves 24 pixels to the right
    // and below. Its two-pixel border is drawn after the picture, so it stays on top.
    if (DrawSlot(s, 872, 480, 384, 216, false)) {
      any = true;
      for (std::uint32_t row : {480u, 481u, 694u, 695u}) {
        std::memset(canvas + std::size_t{row} * kCanvasWidth + 872, kBorderLuma, 384);
      }
      for (std::uint32_t row = 480; row <= 695; ++row) {
        for (std::uint32_t col : {872u, 873u, 1254u, 1255u}) {
          canvas[std::size_t{row} * kCanvasWidth + col] = kBorderLuma;
        }
      }
    }
  } else if (mode == LAYOUT_SPLIT) {
    // Two halves of 638 leave columns 638 to 641 as a gap in the background colour. Here the
    // pictures are cropped to fill their half, not stretched.
    any |= DrawSlot(p, 0, 0, 638, 720, true);
    any |= DrawSlot(s, 642, 0, 638, 720, true);
  }
  if (any) {
    PresentFrame(canvas, canvas + std::size_t{kCanvasWidth} * kCanvasHeight, kCanvasWidth,
                 kCanvasHeight, kCanvasWidth, timestamp_100ns, preview_allowed);
  }
}

// The caller holds compose_mutex_, which guards work_buffer_ and keeps frames from reaching the
// target at the same time. The chroma plane need not follow the luma plane.
void Compositor::PresentFrame(const std::uint8_t* luma, const std::uint8_t* chroma,
                              std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                              std::uint64_t timestamp_100ns, bool preview_allowed) {
  // Keeps a picture that arrives while the shutter is closed from replacing the slate in the ring.
  if (privacy_shutter.load(std::memory_order_acquire)) return;
  live_frames.store(true, std::memory_order_release);
  const plugin::effects::StudioFxSettings fx = studio_fx();
  const bool mirror = mirror_horizontal.load(std::memory_order_acquire);
  const bool watermark =
      watermark_enabled.load(std::memory_order_acquire) && width >= 180 && height >= 100;
  const bool effects = StudioFxWanted(fx);
  const std::size_t luma_size = std::size_t{stride} * height;
  const std::size_t size = luma_size * 3 / 2;

  const std::uint8_t* out = luma;
  std::uint32_t out_w = width, out_h = height, out_stride = stride;
  std::size_t out_size = size;
  // Holds the steps that produce the final picture, so they can write either into the ring or into
  // work_buffer_. It captures local variables by reference and has to run before this method
  // returns.
  std::function<void(std::uint8_t*)> make;
  if (mirror || effects || watermark || size > kMaxPresentBytes) {
    // Three bytes per two pixels, compared with twice the limit to avoid halving first. If the
    // picture fits once its row padding is gone, packing is enough; otherwise it is scaled to 1920
    // × 1080.
    const std::uint64_t packed3 = std::uint64_t{width} * height * 3;
    if (size > kMaxPresentBytes && (packed3 & ~std::uint64_t{1}) > 2 * kMaxPresentBytes) {
      out_w = 1920;
      out_h = 1080;
    }
    out_stride = out_w;
    out_size = std::size_t{out_w} * out_h * 3 / 2;
    // Scaling, effects and the badge, written wherever the picture goes.
    make = [&](std::uint8_t* work) {
      if (effects && scale_is_copy(width, height, stride, out_w, out_h, fx.zoom)) {
        // One pass instead of a copy and the effects over it.
        plugin::effects::CopyWithStudioFx(luma, chroma, width, height, stride, work, mirror, fx);
      } else {
        ScaleMirrorZoomNv12(luma, chroma, width, height, stride, work, out_w, out_h, fx.zoom,
                            mirror);
        // Works in place on the scaled picture, so it has to come after the scaler.
        if (effects) plugin::effects::ApplyStudioFx(work, out_w, out_h, out_w, fx);
      }
      // Drawn last, so the badge is neither mirrored nor changed by the effects.
      if (watermark) plugin::effects::DrawWatermark(work, out_w, out_h, out_w);
    };
  } else if (chroma != luma + luma_size) {
    // The picture as it is, its two planes put together.
    make = [&](std::uint8_t* work) {
      // The stride is kept, so row padding is copied along with the pixels.
      std::memcpy(work, luma, luma_size);
      std::memcpy(work + luma_size, chroma, luma_size / 2);
    };
  }
  if (make) {
    // Straight into the ring, so the picture is not made and then copied.
    if (const std::uint8_t* published = target_.WriteRingFrameInPlace(
            out_w, out_h, out_stride, kNv12PixelFormat, timestamp_100ns,
            static_cast<std::uint32_t>(out_size), make)) {
      // The preview reads the finished picture from where the ring call put it.
      if (preview_allowed) target_.PresentPreview(published, out_w, out_h, out_stride);
      return;
    }
    // Reached when the ring gave no place to write into. The buffer grows as needed and is kept
    // for later frames.
    if (work_buffer_.size() < out_size) work_buffer_.resize(out_size);
    make(work_buffer_.data());
    out = work_buffer_.data();
  }
  // If nothing had to be made, out still points at the picture passed in, whose planes then lie
  // one after the other.
  target_.WriteRingFrame(out_w, out_h, out_stride, kNv12PixelFormat, timestamp_100ns, out,
                         static_cast<std::uint32_t>(std::min<std::size_t>(out_size, 0xFFFFFFFFu)));
  if (preview_allowed) target_.PresentPreview(out, out_w, out_h, out_stride);
}

// Marks the slot empty and raises its generation, so the next grid paints background there.
// Nothing is presented until a later composition.
void Compositor::InvalidateSlot(std::uint8_t slot) {
  if (slot >= slots_.size()) return;
  std::lock_guard lock(slots_[slot].frame_mutex);
  slots_[slot].frame.valid = false;
  ++slots_[slot].generation;
}

bool Compositor::SlotValid(std::uint8_t slot) const {
  if (slot >= slots_.size()) return false;
  std::lock_guard lock(slots_[slot].frame_mutex);
  return slots_[slot].frame.valid;
}

// Shows the remaining pictures in the current layout and returns true, or resets the output and
// returns false when the slots are empty.
bool Compositor::ComposeOrReset() {
  std::lock_guard lock(compose_mutex_);
  for (std::uint8_t slot = 0; slot < slots_.size(); ++slot) {
    if (SlotValid(slot)) {
      ComposeLocked(0, true);
      return true;
    }
  }
  // Reads and clears the flag in one step, so repeated calls with empty slots clear the preview
  // once.
  const bool shown = live_frames.exchange(false, std::memory_order_acq_rel);
  target_.ResetRingSequence();
  // The camera shows its placeholder now; the preview, which the test
  // pattern reaches only once no phone is left, must not keep the picture
  // of a phone that left (behind the privacy overlay too, for after it).
  if (shown) {
    grid_in_canvas_ = false;
    FillNv12(canvas_.data(), kCanvasWidth, kCanvasHeight, kBackgroundLuma);
    target_.PresentPreview(canvas_.data(), kCanvasWidth, kCanvasHeight, kCanvasWidth);
  }
  return false;
}

// The flag is set before the lock is taken: a presentation that begins later stops at the flag,
// and waiting for the lock lets one already running finish. The slate is therefore written after
// it and stays the last picture.
void Compositor::SetPrivacyShutter(bool on) {
  privacy_shutter.store(on, std::memory_order_release);
  std::lock_guard lock(compose_mutex_);
  target_.SetRingPrivacy(on);
  if (on) {
    grid_in_canvas_ = false;
    FillNv12(canvas_.data(), kCanvasWidth, kCanvasHeight, kSlateLuma);
    // Goes straight to the target, because PresentFrame returns early while the shutter is closed.
    target_.WriteRingFrame(kCanvasWidth, kCanvasHeight, kCanvasWidth, kNv12PixelFormat, 0,
                           canvas_.data(), static_cast<std::uint32_t>(kCanvasBytes));
    return;
  }
  // Opening the shutter shows the stored pictures again at once, without waiting for new ones.
  ComposeLocked(0, true);
}

// While work runs nothing is composed or presented, and threads that need to compose wait, so it
// should be short.
void Compositor::WithComposeLock(const std::function<void()>& work) {
  std::lock_guard lock(compose_mutex_);
  work();
}

void Compositor::SetStudioFx(const plugin::effects::StudioFxSettings& fx) {
  std::lock_guard lock(fx_mutex_);
  fx_ = fx;
}

// Returns a copy, so PresentFrame uses one consistent set of values for a whole frame even if they
// are changed meanwhile.
plugin::effects::StudioFxSettings Compositor::studio_fx() const {
  std::lock_guard lock(fx_mutex_);
  return fx_;
}

}  // namespace vx_texture
