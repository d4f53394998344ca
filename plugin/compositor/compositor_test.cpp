/*
 * Checks the compositor on synthetic pictures by comparing bytes, from the crop and scaling
 * helpers up to whole compositions and threads. The helpers run against hand-computed values, a
 * pixel-by-pixel reference or the scalar loops. The compositor itself runs against fake present
 * targets that copy what reaches the ring, so a test stores pictures, changes settings and then
 * looks at the recorded frames. The later tests feed two or more compositors the same pictures by
 * different routes (kept quadrants or fresh ones, shared or copied planes, in-place or copied
 * writes) and demand equal output. Time comes from an injected clock wherever the grid's
 * throttling decides the result.
 */
#include "plugin/compositor/compositor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>

namespace vx_texture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One picture as the ring received it. `data` is the address passed in and serves only for
// identity checks, which tell a picture passed through from one made elsewhere. `bytes` is a copy,
// since the buffer behind `data` may be reused by the next composition.
struct RingFrame {
  std::uint32_t width, height, stride;
  std::uint64_t timestamp;
  const std::uint8_t* data;
  Bytes bytes;
};

// Accepts every picture and keeps it for the test. It does not override WriteRingFrameInPlace, so
// the inherited one returns null and the compositor has to make processed pictures itself and hand
// them to WriteRingFrame.
class RecordingTarget : public PresentTarget {
 public:
  bool WriteRingFrame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                      std::uint32_t pixel_format, std::uint64_t timestamp,
                      const std::uint8_t* data, std::uint32_t size) override {
    EXPECT_EQ(pixel_format, kNv12PixelFormat);
    // The size must be that of the full stride, padding included: 704 bytes a row and 360 rows
    // give 380,160.
    EXPECT_EQ(size, std::size_t{stride} * height * 3 / 2);
    frames.push_back({width, height, stride, timestamp, data, Bytes(data, data + size)});
    return true;
  }
  // The calls are kept in order, so a test can tell on-then-off from one call or from a repeated
  // one.
  void SetRingPrivacy(bool on) override { privacy_calls.push_back(on); }
  void ResetRingSequence() override { ++resets; }
  void PresentPreview(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t) override {
    ++previews;
  }

  std::vector<RingFrame> frames;
  std::vector<bool> privacy_calls;
  int resets = 0;
  int previews = 0;
};

// A uniform NV12 picture.
Bytes solid(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint8_t luma,
            std::uint8_t cb = 100, std::uint8_t cr = 150) {
  // Bytes between the width and the stride stay 0, unlike the fill, so a reader that takes padding
  // for picture shows it.
  Bytes b(std::size_t{stride} * h * 3 / 2, 0);
  for (std::uint32_t y = 0; y < h; ++y) std::fill_n(b.begin() + std::size_t{y} * stride, w, luma);
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    // An odd width leaves its last column without a chroma pair, and `x + 1 < w` keeps the Cr
    // write inside the row.
    for (std::uint32_t x = 0; x + 1 < w; x += 2) {
      b[std::size_t{stride} * h + std::size_t{y} * stride + x] = cb;
      b[std::size_t{stride} * h + std::size_t{y} * stride + x + 1] = cr;
    }
  }
  return b;
}

// Luma = column and row mixed, chroma = pair index and row, so every crop
// and scale shows.
Bytes gradient(std::uint32_t w, std::uint32_t h, std::uint32_t stride) {
  Bytes b(std::size_t{stride} * h * 3 / 2, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Neighbouring columns differ by 7 and neighbouring rows by 3 (modulo 256), so sampling one
    // pixel beside the right one changes the byte.
    for (std::uint32_t x = 0; x < w; ++x) b[std::size_t{y} * stride + x] = (x * 7 + y * 3) & 0xFF;
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t k = 0; k < w / 2; ++k) {
      // Cb steps by 5 per pair and Cr by 1, with different row steps too, so exchanged chroma
      // bytes or a wrong chroma row show as well.
      b[std::size_t{stride} * h + std::size_t{y} * stride + 2 * k] = (k * 5 + y) & 0xFF;
      b[std::size_t{stride} * h + std::size_t{y} * stride + 2 * k + 1] = (k + y * 9) & 0xFF;
    }
  }
  return b;
}

std::uint8_t luma_at(const RingFrame& f, std::uint32_t x, std::uint32_t y) {
  return f.bytes[std::size_t{y} * f.stride + x];
}
std::uint8_t cb_at(const RingFrame& f, std::uint32_t x, std::uint32_t y) {
  // Chroma rows follow the `height` luma rows, one for two luma rows, and the Cb byte is the even
  // one of its pair: pixel (873, 481) reads chroma row 240, byte 872.
  return f.bytes[std::size_t{f.stride} * f.height + std::size_t{y / 2} * f.stride + (x & ~1u)];
}

TEST(LayoutFromName, ExactTexts) {
  // The last three cases pin the exact comparison: a capital letter, an empty text and a trailing
  // blank all fall back to the single layout.
  const std::pair<const char*, std::uint8_t> cases[] = {
      {"single", LAYOUT_SINGLE}, {"pip", LAYOUT_PIP},          {"picture_in_picture", LAYOUT_PIP},
      {"split", LAYOUT_SPLIT},   {"side_by_side", LAYOUT_SPLIT}, {"grid", LAYOUT_GRID},
      {"quad", LAYOUT_GRID},     {"Grid", LAYOUT_SINGLE},      {"", LAYOUT_SINGLE},
      {"pip ", LAYOUT_SINGLE}};
  for (const auto& [text, code] : cases) EXPECT_EQ(LayoutFromName(text), code) << text;
}

TEST(BlitSourceWindow, FitAndFillCrops) {
  // The fill crops keep the rectangle's ratio and round down to even. For 638x720 out of 1920x1080
  // the width is 1080 * 638 / 720 = 957, hence 956, starting at (1920 - 956) / 2 = 482. For
  // 640x360 out of 720x1280 the height is 405, hence 404, starting at row 438.
  const struct {
    std::uint32_t W, H, w, h;
    bool fill;
    SourceWindow want;
  } cases[] = {
      {1920, 1080, 638, 720, true, {482, 0, 956, 1080}},  // wider: centre columns
      {1920, 1080, 638, 720, false, {0, 0, 1920, 1080}},
      {720, 1280, 640, 360, true, {0, 438, 720, 404}},    // taller: centre rows
      {1280, 720, 640, 360, true, {0, 0, 1280, 720}},     // equal ratio: no crop
      {1281, 721, 640, 360, false, {0, 0, 1280, 720}},    // odd sides cropped to even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlitSourceWindow(c.W, c.H, c.w, c.h, c.fill), c.want) << c.W << "x" << c.H;
  }
}

TEST(BlitNv12, FillCropTakesTheCentreColumns) {
  DecodedFrame src{gradient(1920, 1080, 1920), 1920, 1080, 1920, 0, true};
  Bytes canvas(kCanvasBytes, 0);
  BlitNv12(src, canvas.data(), 1280, 720, 0, 0, 638, 720, true);
  // The step is the 956-column window over 638 columns in 16.16 fixed point, 98201 after
  // truncation. Column 1 then reads source column 483, and column 637 reads 1436, still inside the
  // window that ends at 1437.
  const std::uint64_t step = std::uint64_t{956} * 65536 / 638;
  for (std::uint32_t j : {0u, 1u, 300u, 637u}) {
    const std::uint32_t col = static_cast<std::uint32_t>((482 * 65536 + j * step) >> 16);
    EXPECT_EQ(canvas[j], src.data[col]) << j;
  }
  EXPECT_EQ(canvas[638], 0);  // outside the rectangle
}

TEST(BlitNv12, RefusedPicturesDrawNothing) {
  // A filler of 7 rather than 0 makes a stray write of zeros visible too.
  Bytes canvas(kCanvasBytes, 7);
  const Bytes before = canvas;
  DecodedFrame ok{solid(64, 64, 64, 200), 64, 64, 64, 0, true};
  DecodedFrame invalid = ok;
  invalid.valid = false;
  DecodedFrame short_data = ok;
  // Only the 4096 luma bytes remain of the 6144 that a 64x64 picture needs, so drawing it would
  // read chroma past the end of the buffer.
  short_data.data.resize(64 * 64);
  DecodedFrame narrow_stride = ok;
  // Rows of 32 bytes cannot hold 64 pixels. The buffer is long enough for this geometry, so the
  // stride check alone has to refuse it.
  narrow_stride.stride = 32;
  for (const DecodedFrame* f : {&invalid, &short_data, &narrow_stride}) {
    BlitNv12(*f, canvas.data(), 1280, 720, 0, 0, 64, 64, false);
  }
  // 1250 + 64 is 1314, beyond the 1280 columns. The rectangle is refused whole, not clipped to the
  // part that would fit.
  BlitNv12(ok, canvas.data(), 1280, 720, 1250, 0, 64, 64, false);  // past the right edge
  EXPECT_EQ(canvas, before);
}

// Every instruction set's blit draws the scalar loops' bytes: down and up,
// fit and fill, sources whose rows end at the buffer's end.
// An NV12 picture as a decoder keeps it with its chroma still planar: the
// luma at stride S, the U and V rows `pstride` apart, each plane in an
// allocation of its own rows only (so that a read past them shows), and the
// interleaved rows to make holding bytes no picture has until made.
struct PlanarPicture {
  // `interleaved` is the output area for the chroma rows made on demand. The other three are the
  // decoded planes.
  Bytes luma, u, v, interleaved;
  // It is constructed with the addresses of the vectors above, so those must not be resized once
  // it exists.
  std::unique_ptr<platform::decode::PlanarChroma> chroma;
};

// Splits the interleaved chroma of an NV12 picture into U and V rows. `pstride` must be at least W
// / 2. Luma is copied with its padding, while the chroma padding is not carried over and stays
// 0xEE.
std::shared_ptr<PlanarPicture> planar_copy(const Bytes& nv12, std::uint32_t W, std::uint32_t H,
                                           std::uint32_t S, std::uint32_t pstride) {
  // Shared ownership lets a frame or a slot keep all the planes alive through one pointer after
  // the caller's own reference is gone.
  auto p = std::make_shared<PlanarPicture>();
  p->luma.assign(nv12.begin(), nv12.begin() + std::size_t{S} * H);
  p->u.assign(std::size_t{pstride} * (H / 2), 0xEE);
  p->v.assign(std::size_t{pstride} * (H / 2), 0xEE);
  // The filler is also a marker: as long as it is intact, nobody has asked for the interleaved
  // rows.
  p->interleaved.assign(std::size_t{S} * (H / 2), 0xEE);
  for (std::uint32_t y = 0; y < H / 2; ++y) {
    for (std::uint32_t k = 0; k < W / 2; ++k) {
      // `at` is the Cb byte of pair k in chroma row y, and its Cr byte follows directly.
      const std::size_t at = std::size_t{S} * H + std::size_t{y} * S + 2 * k;
      p->u[std::size_t{y} * pstride + k] = nv12[at];
      p->v[std::size_t{y} * pstride + k] = nv12[at + 1];
    }
  }
  p->chroma = std::make_unique<platform::decode::PlanarChroma>(
      p->u.data(), p->v.data(), pstride, p->interleaved.data(), S, W / 2, H / 2, nullptr);
  return p;
}

// Wraps the planes as a kept picture: `data` stays empty and `held` is set, so the frame's
// accessors read the held planes. `held_chroma` stays null, which leaves `held_planar` as the one
// source of chroma and the blit no interleaved rows to fall back on.
DecodedFrame planar_frame(const std::shared_ptr<PlanarPicture>& p, std::uint32_t W,
                          std::uint32_t H, std::uint32_t S) {
  DecodedFrame f{{}, W, H, S, 0, true, p, p->luma.data()};
  f.held_planar = p->chroma.get();
  return f;
}

TEST(BlitNv12, EveryLevelDrawsTheScalarBytes) {
  // The cases mix whole and fractional ratios, both scaling directions, strides with and without
  // padding, and offsets away from the canvas edge. A 14-pixel row is there for the loops'
  // remainder handling.
  const struct {
    std::uint32_t W, H, S, x, y, w, h;
    bool fill;
  } cases[] = {
      {1920, 1080, 1920, 640, 360, 640, 360, false},  // the grid's third
      {1920, 1080, 2048, 0, 0, 638, 720, true},       // split: centre columns
      {1280, 720, 1280, 0, 360, 640, 360, false},     // half
      {720, 1280, 720, 642, 0, 638, 720, true},       // portrait, centre rows
      {320, 180, 320, 872, 480, 384, 216, false},     // up
      {320, 180, 320, 0, 0, 1280, 720, false},        // four times up
      {3840, 2160, 3840, 0, 0, 384, 216, false},      // ten times down
      {4096, 2160, 4096, 2, 2, 1278, 718, true},
      {66, 64, 66, 100, 100, 14, 10, false},          // shorter than a chunk
      {640, 360, 704, 640, 0, 640, 360, false},       // the same size: rows copied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << " into " << c.w << "x" << c.h);
    const Bytes nv12 = gradient(c.W, c.H, c.S);
    DecodedFrame src{nv12, c.W, c.H, c.S, 0, true};
    // Both canvases start from the same filler and are compared whole, so a write outside the
    // rectangle counts as a difference too.
    Bytes want(kCanvasBytes, 3);
    ASSERT_TRUE(BlitNv12(core::SimdLevel::Scalar, src, want.data(), 1280, 720, c.x, c.y, c.w,
                         c.h, c.fill));
    // Its chroma planar as decoded: rows as short as they can be, and rows
    // longer than the picture's.
    const auto tight = planar_copy(nv12, c.W, c.H, c.S, c.W / 2);
    // The tight copy has no byte after a row's last sample, and its last row ends the allocation.
    // This one has 40 bytes of 0xEE after each row, so a reader that takes the width for the row
    // distance picks up filler.
    const auto wide = planar_copy(nv12, c.W, c.H, c.S, c.W / 2 + 40);
    for (core::SimdLevel level : core::available_simd_levels()) {
      Bytes got(kCanvasBytes, 3);
      ASSERT_TRUE(BlitNv12(level, src, got.data(), 1280, 720, c.x, c.y, c.w, c.h, c.fill));
      EXPECT_TRUE(got == want) << core::to_text(level);
      for (const auto& planar : {tight, wide}) {
        // Planar input is held to the result of the interleaved scalar blit, which ties both
        // chroma paths to a single reference at each level.
        Bytes from_planar(kCanvasBytes, 3);
        ASSERT_TRUE(BlitNv12(level, planar_frame(planar, c.W, c.H, c.S), from_planar.data(),
                             1280, 720, c.x, c.y, c.w, c.h, c.fill));
        EXPECT_TRUE(from_planar == want) << core::to_text(level) << " from planar chroma";
      }
    }
    // The blits read the planar rows; nothing interleaved them.
    EXPECT_TRUE(std::all_of(tight->interleaved.begin(), tight->interleaved.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
  }
}

TEST(ScaleMirrorZoom, ZoomClampsAndNaN) {
  const std::uint32_t W = 320, H = 180;
  const Bytes src = gradient(W, H, W);
  auto run = [&](float zoom, bool mirror) {
    Bytes out(std::size_t{W} * H * 3 / 2, 0);
    // Source and destination have the same size, so whatever differs from the source comes from
    // zoom or mirror alone.
    ScaleMirrorZoomNv12(src.data(), W, H, W, out.data(), W, H, zoom, mirror);
    return out;
  };
  const Bytes plain = run(1, false);
  EXPECT_EQ(plain, src);
  EXPECT_EQ(run(0.5f, false), plain);
  // By the crop formula 320 / 1.005 would give a window of 318 columns and a slightly scaled
  // picture. Equality with the plain one demands that a zoom this close to 1 counts as none.
  EXPECT_EQ(run(1.005f, false), plain);
  EXPECT_EQ(run(std::numeric_limits<float>::quiet_NaN(), false), plain);
  // A NaN zoom must not switch off the mirror along with the zoom.
  EXPECT_EQ(run(std::numeric_limits<float>::quiet_NaN(), true), run(1, true));
  EXPECT_EQ(run(5, false), run(3, false));
  // Infinity is clamped like any zoom above 3. Unclamped it would divide the window down to
  // nothing.
  EXPECT_EQ(run(std::numeric_limits<float>::infinity(), false), run(3, false));
  EXPECT_NE(run(2, false), plain);

  // Zoom 2 starts at the centre crop's corner: cw 160, ox 80; ch 90, oy 44.
  const Bytes z2 = run(2, false);
  // The vertical offset is (180 - 90) / 2 = 45, rounded down to 44 so that the luma window starts
  // on the first of the two rows that share a chroma row.
  EXPECT_EQ(z2[0], src[44 * W + 80]);
  // Mirror: luma column j from w-1-j, chroma pairs reversed, bytes in order.
  const Bytes m = run(1, true);
  EXPECT_EQ(m[0], src[W - 1]);
  // The first output pair is the last source pair, at bytes W - 2 and W - 1. Reversing single
  // bytes instead of pairs would exchange Cb and Cr and change the colours.
  EXPECT_EQ(m[W * H], src[W * H + W - 2]);
  EXPECT_EQ(m[W * H + 1], src[W * H + W - 1]);
}

// The scaling formulas pixel by pixel, as the reference for the scaler's
// column tables and repeated rows. Bytes it does not write stay 0xEE.
Bytes reference_scale(const Bytes& src, std::uint32_t W, std::uint32_t H, std::uint32_t S,
                      std::uint32_t w, std::uint32_t h, float z, bool mirror) {
  Bytes out(std::size_t{w} * h * 3 / 2, 0xEE);
  // `z` is used without clamping, so callers pass a finite zoom of 1 to 3. Width 1280 at zoom 1.37
  // gives 934 columns, and 7 at 1.2 gives 5, rounded down to 4.
  const std::uint32_t cw = std::max(2u, static_cast<std::uint32_t>(W / z) & ~1u);
  const std::uint32_t ch = std::max(2u, static_cast<std::uint32_t>(H / z) & ~1u);
  // The min keeps the unsigned subtraction from wrapping round when the two-pixel minimum exceeds
  // the source. For a window of 934 in 1280 columns the offset is 173, rounded down to 172.
  const std::uint64_t ox = ((W - std::min(cw, W)) / 2) & ~1u;
  const std::uint64_t oy = ((H - std::min(ch, H)) / 2) & ~1u;
  // Steps are 16.16 fixed point and truncated, so they can fall slightly short but do not
  // overshoot the window: 934 * 65536 / 1280 gives 47820.
  const std::uint64_t step_x = cw * 65536ull / w, step_y = ch * 65536ull / h;
  for (std::uint64_t i = 0; i < h; ++i) {
    for (std::uint64_t j = 0; j < w; ++j) {
      const std::uint64_t col = std::min<std::uint64_t>(W - 1, (ox * 65536 + j * step_x) >> 16);
      const std::uint64_t r = std::min<std::uint64_t>(H - 1, (oy * 65536 + i * step_y) >> 16);
      // Mirroring changes where a sample is written, not which one is read, so a mirrored picture
      // holds the same samples as the plain one.
      out[i * w + (mirror ? w - 1 - j : j)] = src[r * S + col];
    }
  }
  const std::uint64_t pairs = w / 2, rows = h / 2;
  // Chroma counts in pairs and half rows. cw * 32768 is half the window in 16.16, spread over the
  // w / 2 output pairs, and the offsets below are halved the same way by multiplying by 32768.
  const std::uint64_t cstep_x = cw * 32768ull / pairs, cstep_y = ch * 32768ull / rows;
  const std::size_t chroma_in = std::size_t{H} * S, chroma_out = std::size_t{w} * h;
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t k = 0; k < pairs; ++k) {
      const std::uint64_t r = std::min<std::uint64_t>(H / 2 - 1, (oy * 32768 + i * cstep_y) >> 16);
      const std::uint64_t p = std::min<std::uint64_t>(W / 2 - 1, (ox * 32768 + k * cstep_x) >> 16);
      // The pair moves as a unit, and its two bytes keep their order in the loop below.
      const std::uint64_t at = mirror ? pairs - 1 - k : k;
      for (int b = 0; b < 2; ++b)
        out[chroma_out + i * w + 2 * at + b] = src[chroma_in + r * S + 2 * p + b];
    }
  }
  return out;
}

TEST(ScaleMirrorZoom, MatchesTheFormulasPixelByPixel) {
  // In the 11x9 case five pairs fill 10 of the 11 bytes of each chroma row, and the buffer of 148
  // bytes extends 5 past the four rows. Those bytes must keep their filler.
  const struct {
    std::uint32_t W, H, S, w, h;
    float zoom;
  } cases[] = {
      {1280, 720, 1280, 1280, 720, 2},     // the pipeline's zoom 2
      {1280, 720, 1344, 1280, 720, 1.37f}, // a stride gap, rows repeated unevenly
      {320, 180, 320, 320, 180, 3},
      {640, 360, 640, 1280, 720, 1},       // scaled up without zoom
      {4096, 2160, 4096, 1920, 1080, 1},   // scaled down: no row repeats
      {321, 181, 330, 321, 181, 2.5f},     // odd sides
      {7, 5, 9, 11, 9, 1.2f},
  };
  // The generator runs on across the cases, so each gets other bytes while every run of the test
  // sees the same ones.
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    Bytes src(std::size_t{c.S} * c.H * 3 / 2);
    // The multiplication wraps round in 32-bit unsigned arithmetic, which is well defined. The
    // shift takes higher bits, since the low bits of such a generator repeat after short periods.
    for (auto& b : src) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    for (const bool mirror : {false, true}) {
      SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " -> " + std::to_string(c.w) +
                   "x" + std::to_string(c.h) + " zoom " + std::to_string(c.zoom) +
                   (mirror ? " mirrored" : ""));
      // The filler is the reference's, so the comparison covers the bytes that must stay unwritten
      // as well as the written ones.
      Bytes out(std::size_t{c.w} * c.h * 3 / 2, 0xEE);
      ScaleMirrorZoomNv12(src.data(), c.W, c.H, c.S, out.data(), c.w, c.h, c.zoom, mirror);
      ASSERT_EQ(out, reference_scale(src, c.W, c.H, c.S, c.w, c.h, c.zoom, mirror));
    }
  }
}

TEST(ScaleMirrorZoom, ScalesDownToTheDestination) {
  const Bytes src = gradient(4096, 2160, 4096);
  Bytes out(1920 * 1080 * 3 / 2, 0);
  ScaleMirrorZoomNv12(src.data(), 4096, 2160, 4096, out.data(), 1920, 1080, 1, false);
  // 4096 / 1920 in 16.16 is 139810, so the last column 1919 reads source column 4093. The vertical
  // step is exactly 2 rows, so row 1079 reads row 2158.
  const std::uint64_t step_x = std::uint64_t{4096} * 65536 / 1920;
  const std::uint64_t step_y = std::uint64_t{2160} * 65536 / 1080;
  for (std::uint32_t i : {0u, 1u, 539u, 1079u}) {
    for (std::uint32_t j : {0u, 7u, 1919u}) {
      EXPECT_EQ(out[std::size_t{i} * 1920 + j],
                src[((i * step_y) >> 16) * 4096 + ((j * step_x) >> 16)]);
    }
  }
}

// Gives each test a compositor over a recording target and a clock that stands still until the
// test moves `now`.
class CompositorTest : public ::testing::Test {
 protected:
  CompositorTest() : comp(target, [this] { return now; }) {
    // The watermark is on by default and would force every large enough picture through a copy,
    // which would defeat the pointer and byte comparisons below.
    comp.watermark_enabled.store(false);
  }
  void store(std::uint8_t slot, const Bytes& pic, std::uint32_t w, std::uint32_t h,
             std::uint64_t ts = 10, bool preview = true) {
    // The stride passed is the width, so this helper is meant for packed pictures. Padded ones
    // call StoreSlotFrame directly.
    comp.StoreSlotFrame(slot, pic.data(), w, h, w, ts, preview);
  }
  void set_layout(std::uint8_t layout, std::uint8_t p = 0, std::uint8_t s = 1) {
    comp.layout.store(layout);
    comp.primary_slot.store(p);
    comp.secondary_slot.store(s);
  }

  // The order matters: the compositor holds a reference to the target and its clock reads `now`,
  // so both are declared first and outlive it.
  RecordingTarget target;
  std::int64_t now = 1000;
  Compositor comp;
};

TEST_F(CompositorTest, SingleLayoutPassesThePrimarysOwnBytes) {
  const Bytes a = solid(640, 360, 640, 80), b = solid(640, 360, 640, 160);
  // This picture is stored but not presented, because slot 1 is not the slot the single layout
  // shows.
  store(1, b, 640, 360);
  EXPECT_TRUE(target.frames.empty());  // not the primary
  store(0, a, 640, 360, 77);
  ASSERT_EQ(target.frames.size(), 1u);
  // The pointer is the caller's, so with nothing to process the picture reaches the ring without a
  // detour through the slot's copy.
  EXPECT_EQ(target.frames[0].data, a.data());  // no copy
  EXPECT_EQ(target.frames[0].timestamp, 77u);
  // A recomposition presents the stored copy with its own time.
  comp.ComposeAndPresent(0, true);
  ASSERT_EQ(target.frames.size(), 2u);
  EXPECT_EQ(target.frames[1].bytes, a);
  // The 0 passed to the recomposition does not replace the time stored with the picture.
  EXPECT_EQ(target.frames[1].timestamp, 77u);
  EXPECT_TRUE(comp.live_frames.load());
}

TEST_F(CompositorTest, LayoutRectangles) {
  struct Probe {
    std::uint32_t x, y;
    std::uint8_t luma;
  };
  // Each slot's luma names it: 60, 100, 140 and 180 for slots 0 to 3. The background is 18, the
  // inset's border 190 and the grid's dividers 36. The inset covers 872..1255 by 480..695 with a
  // two-pixel border, split leaves columns 638..641 free, and the grid's dividers lie on columns
  // 639 and 640 and rows 359 and 360.
  const struct Case {
    const char* name;
    std::uint8_t layout, primary, secondary;
    std::vector<int> streaming;
    std::vector<Probe> probes;
  } cases[] = {
      {"pip", LAYOUT_PIP, 0, 1, {0, 1},
       {{10, 10, 60}, {1000, 600, 100}, {872, 480, 190}, {900, 481, 190}, {900, 694, 190},
        {873, 600, 190}, {1255, 600, 190}, {874, 600, 100}, {871, 600, 60}, {1256, 600, 60}}},
      {"pip, secondary alone", LAYOUT_PIP, 0, 1, {1},
       {{10, 10, 18}, {872, 480, 190}, {1000, 600, 100}}},
      {"pip, primary alone: no border", LAYOUT_PIP, 0, 1, {0}, {{872, 480, 60}, {1000, 600, 60}}},
      {"split", LAYOUT_SPLIT, 2, 3, {2, 3},
       {{0, 0, 140}, {637, 700, 140}, {638, 0, 18}, {641, 719, 18}, {642, 0, 180}, {1279, 719, 180}}},
      {"grid keeps slot places", LAYOUT_GRID, 3, 2, {0, 1, 2, 3},
       {{0, 0, 60}, {638, 358, 60}, {641, 0, 100}, {0, 361, 140}, {1279, 719, 180},
        {639, 100, 36}, {640, 600, 36}, {100, 359, 36}, {1000, 360, 36}}},
      {"grid, one slot", LAYOUT_GRID, 0, 1, {1}, {{0, 0, 18}, {700, 10, 100}, {639, 10, 36}}},
      // Not the last picture presented, another slot's.
      {"single, the primary without a picture", LAYOUT_SINGLE, 0, 1, {1, 2},
       {{0, 0, 18}, {1279, 719, 18}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own target and compositor, since slots left filled by one case would
    // stream into the next.
    RecordingTarget t;
    Compositor comp2(t);
    comp2.watermark_enabled.store(false);
    comp2.layout.store(c.layout);
    comp2.primary_slot.store(c.primary);
    comp2.secondary_slot.store(c.secondary);
    std::vector<Bytes> pics;
    for (int s : c.streaming) {
      pics.push_back(solid(320, 180, 320, static_cast<std::uint8_t>(60 + 40 * s)));
      comp2.StoreSlotFrame(static_cast<std::uint8_t>(s), pics.back().data(), 320, 180, 320, 1,
                           true);
    }
    // Storing may already have presented half-filled layouts. Dropping those leaves the explicit
    // composition, which has all the case's slots.
    t.frames.clear();
    comp2.ComposeAndPresent(0, true);
    ASSERT_EQ(t.frames.size(), 1u);
    const RingFrame& f = t.frames[0];
    ASSERT_EQ(f.width, 1280u);
    ASSERT_EQ(f.height, 720u);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(luma_at(f, p.x, p.y), p.luma) << p.x << "," << p.y;
    }
    // Borders and dividers leave the chroma alone.
    if (c.layout == LAYOUT_PIP) {
      // The probe lies on the border's corner, where luma is 190 but chroma is still the inset
      // picture's 100.
      EXPECT_EQ(cb_at(f, 872, 480), 100);
    }
    if (c.layout == LAYOUT_GRID) {
      // Pixel (10, 10) belongs to slot 0. That slot streams in the four-slot case and is empty in
      // the one-slot case, where the neutral chroma 128 of the background shows.
      EXPECT_EQ(cb_at(f, 10, 10), c.streaming.size() == 4 ? 100 : 128);
    }
  }
}

TEST_F(CompositorTest, NoPictureNoPresent) {
  for (std::uint8_t layout : {LAYOUT_SINGLE, LAYOUT_PIP, LAYOUT_SPLIT, LAYOUT_GRID}) {
    // No slot was filled, so not even the background may go out, and `live_frames` must stay clear
    // for test frames to remain visible.
    set_layout(layout);
    comp.ComposeAndPresent(0, true);
  }
  EXPECT_TRUE(target.frames.empty());
  EXPECT_FALSE(comp.live_frames.load());
}

TEST_F(CompositorTest, LargePicturesFitARingSlot) {
  // The limit is 12,582,912 bytes. A 3840x2160 picture needs 12,441,600 when packed, but
  // 13,271,040 at a stride of 4096, so dropping the padding is enough. A width of 4096 needs
  // 13,271,040 even when packed and has to be scaled down.
  const struct {
    std::uint32_t w, h, stride;
    std::uint32_t out_w, out_h;
    bool passed_through;
  } cases[] = {
      {3840, 2160, 3840, 3840, 2160, true},   // 12,441,600 bytes as they are
      {4096, 2160, 4096, 1920, 1080, false},  // too large even packed
      {3840, 2160, 4096, 3840, 2160, false},  // packed to fit
  };
  for (const auto& c : cases) {
    target.frames.clear();
    const Bytes pic = solid(c.w, c.h, c.stride, 90);
    // This store takes the width as the stride, so a padded picture is read as if it were packed,
    // within its buffer. The checks below look at the last frame, which comes from the next call
    // with the case's own stride.
    store(0, pic, c.w, c.h);
    comp.StoreSlotFrame(0, pic.data(), c.w, c.h, c.stride, 1, true);
    ASSERT_FALSE(target.frames.empty());
    const RingFrame& f = target.frames.back();
    EXPECT_EQ(f.width, c.out_w);
    EXPECT_EQ(f.height, c.out_h);
    EXPECT_EQ(f.stride, c.passed_through ? c.stride : c.out_w);
    EXPECT_EQ(f.data == pic.data(), c.passed_through);
    EXPECT_LE(f.bytes.size(), kMaxPresentBytes);
    // The last pixel shows that the output is filled to its end and that no zero padding slipped
    // into the rows.
    EXPECT_EQ(luma_at(f, f.width - 1, f.height - 1), 90);
  }
}

TEST_F(CompositorTest, EffectsMirrorAndWatermarkWorkOnACopy) {
  const Bytes pic = gradient(640, 360, 640);
  comp.mirror_horizontal.store(true);
  store(0, pic, 640, 360);
  ASSERT_EQ(target.frames.size(), 1u);
  // The mirrored picture was made in another buffer, so the caller's picture is left as it was.
  EXPECT_NE(target.frames[0].data, pic.data());
  EXPECT_EQ(luma_at(target.frames[0], 0, 0), pic[639]);

  // A NaN zoom counts as no zoom.
  comp.mirror_horizontal.store(false);
  plugin::effects::StudioFxSettings fx;
  fx.zoom = std::numeric_limits<float>::quiet_NaN();
  comp.SetStudioFx(fx);
  store(0, pic, 640, 360);
  // Pointer identity is stricter than equal bytes: a NaN must not send the picture through the
  // processing at all.
  EXPECT_EQ(target.frames.back().data, pic.data());

  // The watermark wants 180x100 at least.
  comp.SetStudioFx({});
  comp.watermark_enabled.store(true);
  // 160x90 is below the minimum in both directions, so the picture passes as it is although the
  // badge is on.
  const Bytes small = solid(160, 90, 160, 50);
  store(0, small, 160, 90);
  EXPECT_EQ(target.frames.back().data, small.data());
  store(0, pic, 640, 360);
  EXPECT_NE(target.frames.back().bytes, pic);
}

TEST_F(CompositorTest, PreviewOnlyWhenAllowed) {
  const Bytes pic = solid(640, 360, 640, 80);
  store(0, pic, 640, 360, 1, false);
  EXPECT_EQ(target.previews, 0);
  store(0, pic, 640, 360, 1, true);
  EXPECT_EQ(target.previews, 1);
  // Both pictures reached the ring, so the flag holds back the preview alone.
  EXPECT_EQ(target.frames.size(), 2u);
}

TEST_F(CompositorTest, PrivacyShowsTheSlateAndKeepsPicturesOut) {
  const Bytes pic = solid(640, 360, 640, 80);
  store(0, pic, 640, 360);
  // Clearing the records leaves the slate as the one frame to expect, and the preview count covers
  // the shutter call as well.
  target.frames.clear();
  target.previews = 0;
  comp.SetPrivacyShutter(true);
  EXPECT_EQ(target.privacy_calls, std::vector<bool>{true});
  ASSERT_EQ(target.frames.size(), 1u);
  const RingFrame& slate = target.frames[0];
  EXPECT_EQ(slate.width, 1280u);
  EXPECT_EQ(slate.timestamp, 0u);
  // The whole picture is compared, chroma included: luma 16 with neutral chroma 128 is black
  // without a tint.
  EXPECT_EQ(slate.bytes, solid(1280, 720, 1280, 16, 128, 128));

  for (std::uint8_t layout : {LAYOUT_SINGLE, LAYOUT_GRID}) {
    set_layout(layout);
    // The picture is stored although it is not shown. That is why switching the shutter off below
    // can recompose without waiting for a new one.
    store(0, pic, 640, 360);
    comp.ComposeAndPresent(0, true);
  }
  // Four attempts, by storing and by recomposing in two layouts, added nothing to the slate.
  EXPECT_EQ(target.frames.size(), 1u);
  EXPECT_EQ(target.previews, 0);

  comp.SetPrivacyShutter(false);
  EXPECT_EQ(target.privacy_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(target.frames.size(), 2u);  // recomposed at once
}

TEST_F(CompositorTest, GridThrottlesSlotsOtherThanThePrimary) {
  set_layout(LAYOUT_GRID, 0, 1);
  const Bytes pic = solid(640, 360, 640, 80);
  // Slot 2 alone, a frame every 5 ms for one second: one composition per
  // 25 ms.
  for (int i = 0; i < 200; ++i, now += 5) store(2, pic, 640, 360);
  EXPECT_EQ(target.frames.size(), 40u);
  // At 60 frames per second every second frame passes.
  target.frames.clear();
  for (int i = 0; i < 60; ++i) {
    // The integer times are 5000, 5016, 5033, 5050, 5066 and so on. 16 ms after a composition is
    // too early and 33 ms is late enough, so 30 of the 60 pass.
    now = 5000 + i * 1000 / 60;
    store(2, pic, 640, 360);
  }
  EXPECT_EQ(target.frames.size(), 30u);
  // The primary composes with every frame.
  target.frames.clear();
  // The clock stands still here, so nothing but the primary's exemption from the interval can let
  // all ten through.
  for (int i = 0; i < 10; ++i) store(0, pic, 640, 360);
  EXPECT_EQ(target.frames.size(), 10u);
}

TEST_F(CompositorTest, ComposeOrResetEmptiesTheRingWhenNoSlotIsLeft) {
  const Bytes pic = solid(640, 360, 640, 80);
  set_layout(LAYOUT_GRID);
  store(1, pic, 640, 360);
  store(3, pic, 640, 360);
  comp.InvalidateSlot(1);
  target.frames.clear();
  // The clock has not moved since the stores, so this also shows that a recomposition is not held
  // back by the grid's interval.
  EXPECT_TRUE(comp.ComposeOrReset());
  EXPECT_EQ(target.frames.size(), 1u);
  EXPECT_EQ(target.resets, 0);
  comp.InvalidateSlot(3);
  const int previews = target.previews;
  EXPECT_FALSE(comp.ComposeOrReset());
  EXPECT_EQ(target.resets, 1);
  EXPECT_FALSE(comp.live_frames.load());
  // The reset writes no picture to the ring. The count is still that of the composition before.
  EXPECT_EQ(target.frames.size(), 1u);
  EXPECT_EQ(target.previews, previews + 1);  // the last slot's picture goes from it too
}

// A grid composition draws again only the quadrants whose slot changed
// since the last grid; after every step its picture must equal a grid drawn
// from nothing out of the same slot pictures (with effects and watermark,
// which must not reach the kept canvas).
TEST(CompositorGrid, KeptQuadrantsEqualAGridDrawnAfresh) {
  // The test's own record of what each slot should hold, kept so that the reference can be fed
  // from the beginning after each step.
  struct Slot {
    Bytes pic;
    std::uint32_t w = 0, h = 0, stride = 0;
    bool valid = false;
  };
  std::array<Slot, 4> slots;
  RecordingTarget target;
  std::int64_t now = 1000;
  Compositor comp(target, [&] { return now; });
  comp.layout.store(LAYOUT_GRID);
  const plugin::effects::StudioFxSettings fx{.exposure_ev = 0.5f, .contrast = 1.2f};
  comp.SetStudioFx(fx);
  auto store = [&](std::uint8_t slot, Bytes pic, std::uint32_t w, std::uint32_t h,
                   std::uint32_t stride) {
    // The record is updated before the picture is stored, and the compositor is handed the
    // recorded bytes, so the two cannot differ.
    slots[slot] = {std::move(pic), w, h, stride, true};
    now += 30;  // past the grid's interval
    comp.StoreSlotFrame(slot, slots[slot].pic.data(), w, h, stride, 1, true);
  };
  auto fresh = [&] {
    RecordingTarget t;
    // A new compositor has no kept grid, so all its quadrants are drawn. Its watermark is on by
    // default like that of `comp`, and it gets the same effects.
    Compositor ref(t);
    ref.SetStudioFx(fx);
    for (std::uint8_t s = 0; s < 4; ++s) {
      const Slot& p = slots[s];
      if (p.valid) ref.StoreSlotFrame(s, p.pic.data(), p.w, p.h, p.stride, 1, true);
    }
    // The slots were stored in the default single layout, so the first grid is the one composed
    // below from all of them together.
    ref.layout.store(LAYOUT_GRID);
    t.frames.clear();
    ref.ComposeAndPresent(0, true);
    return t.frames.empty() ? Bytes{} : t.frames.back().bytes;
  };
  const struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"slot 0", [&] { store(0, gradient(1920, 1080, 1920), 1920, 1080, 1920); }},
      {"slot 2", [&] { store(2, solid(1280, 720, 1280, 90), 1280, 720, 1280); }},
      {"slot 0 again", [&] { store(0, solid(1920, 1080, 1920, 200), 1920, 1080, 1920); }},
      // Too narrow a stride: the blit refuses it, the quadrant keeps the
      // background although the slot counts.
      {"slot 1 refused", [&] { store(1, solid(64, 64, 64, 70), 64, 64, 32); }},
      {"slot 1 drawn", [&] { store(1, gradient(640, 360, 640), 640, 360, 640); }},
      {"slot 3 fills its quadrant", [&] { store(3, gradient(720, 1280, 720), 720, 1280, 720); }},
      {"slot 2 cleared",
       [&] {
         slots[2].valid = false;
         // Invalidating does not present anything, so the step composes explicitly, and the
         // quadrant has to return to the background.
         comp.InvalidateSlot(2);
         comp.ComposeAndPresent(0, true);
       }},
      {"split in between",
       [&] {
         // The split picture is drawn over the kept grid in the same canvas. Reusing quadrants
         // afterwards would leave pieces of the split in the grid, so all four have to be drawn
         // again.
         comp.layout.store(LAYOUT_SPLIT);
         comp.ComposeAndPresent(0, true);
         comp.layout.store(LAYOUT_GRID);
         comp.ComposeAndPresent(0, true);
       }},
      {"privacy in between",
       [&] {
         comp.SetPrivacyShutter(true);
         // Switching off recomposes, so the last recorded frame is a grid again and not the slate.
         comp.SetPrivacyShutter(false);
       }},
      {"slot 2 back", [&] { store(2, gradient(1920, 1080, 1920), 1920, 1080, 1920); }},
      // Within the grid's interval slot 3's picture waits and goes into the
      // kept grid alone; the primary's next picture presents both.
      {"slot 3 waits for the primary",
       [&] {
         const std::size_t before = target.frames.size();
         store(3, solid(1920, 1080, 1920, 60), 1920, 1080, 1920);
         // Recorded and stored by hand, because the `store` helper would move the clock past the
         // interval. The picture from the line above is thereby replaced before a grid shows this
         // one.
         slots[3] = {solid(640, 360, 640, 120), 640, 360, 640, true};
         comp.StoreSlotFrame(3, slots[3].pic.data(), 640, 360, 640, 1, true);
         // The one new frame is from the first store, so the second did not present.
         EXPECT_EQ(target.frames.size(), before + 1);
         slots[0] = {gradient(1280, 720, 1280), 1280, 720, 1280, true};
         comp.StoreSlotFrame(0, slots[0].pic.data(), 1280, 720, 1280, 1, true);
       }},
      {"a waiting picture replaced before it is shown",
       [&] {
         slots[1] = {solid(640, 360, 640, 30), 640, 360, 640, true};
         comp.StoreSlotFrame(1, slots[1].pic.data(), 640, 360, 640, 1, true);
         // The waiting picture may already be in the kept canvas. Invalidating counts as a change
         // too, so its quadrant must be cleared and not shown late.
         comp.InvalidateSlot(1);
         slots[1].valid = false;
         comp.ComposeAndPresent(0, true);
       }},
      {"recomposed unchanged", [&] { comp.ComposeAndPresent(0, true); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = target.frames.size();
    step.run();
    // Without a new frame `back()` would be the picture of an earlier step and the comparison
    // would say nothing about this one.
    ASSERT_GT(target.frames.size(), before);
    const RingFrame& f = target.frames.back();
    ASSERT_EQ(f.width, kCanvasWidth);
    // Effects and watermark are part of both pictures. If they had been applied to the kept
    // canvas, they would pile up with each recomposition and break this equality.
    EXPECT_TRUE(f.bytes == fresh());
  }
}

// The grid keeps quadrants from one composition to the next; what reaches
// the ring must stay what the present pipeline makes of the plain grid (the
// single layout's present, given that grid), as pictures arrive and the
// effects, mirror, zoom and badge change.
TEST(CompositorGrid, PresentedGridsEqualThePresentOfThePlainGrid) {
  using plugin::effects::StudioFxSettings;
  RecordingTarget target, raw_target;
  std::int64_t now = 1000;
  const auto clock = [&] { return now; };
  Compositor comp(target, clock), raw(raw_target, clock);
  for (Compositor* c : {&comp, &raw}) c->layout.store(LAYOUT_GRID);
  // With no badge and no effects set, `raw` records the bare canvas. It is the input of the
  // reference, not the expected output.
  raw.watermark_enabled.store(false);
  StudioFxSettings fx{.exposure_ev = 0.5f, .contrast = 1.2f};
  bool mirror = false, badge = true;
  comp.SetStudioFx(fx);
  // Both compositors get the same pictures at the same clock readings, so the newest frame of
  // `raw` holds the same slots as that of `comp`.
  auto store = [&](std::uint8_t slot, const Bytes& pic, std::uint32_t w, std::uint32_t h) {
    now += 30;  // past the grid's interval
    comp.StoreSlotFrame(slot, pic.data(), w, h, w, 1, true);
    raw.StoreSlotFrame(slot, pic.data(), w, h, w, 1, true);
  };
  auto set = [&](StudioFxSettings to, bool mirrored, bool badged) {
    // The settings are replaced as a whole, so a step that names only some fields returns the
    // others to their defaults. The copies kept here configure the reference after the step.
    fx = to;
    mirror = mirrored;
    badge = badged;
    comp.SetStudioFx(fx);
    comp.mirror_horizontal.store(mirror);
    comp.watermark_enabled.store(badge);
    comp.ComposeAndPresent(0, true);
    raw.ComposeAndPresent(0, true);
  };
  const Bytes g1080 = gradient(1920, 1080, 1920), s720 = solid(1280, 720, 1280, 90),
              g640 = gradient(640, 360, 640), s1080 = solid(1920, 1080, 1920, 230, 30, 220);
  const struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"slot 0", [&] { store(0, g1080, 1920, 1080); }},
      {"slot 2", [&] { store(2, s720, 1280, 720); }},
      {"slot 1", [&] { store(1, g640, 640, 360); }},
      {"other effects", [&] { set({.saturation = 0.3f, .temperature = 0.6f}, false, true); }},
      {"slot 3", [&] { store(3, s1080, 1920, 1080); }},
      {"mirrored", [&] { set(fx, true, true); }},
      {"slot 0 mirrored", [&] { store(0, s1080, 1920, 1080); }},
      {"unmirrored", [&] { set(fx, false, true); }},
      {"zoomed", [&] { set({.contrast = 1.4f, .zoom = 1.5f}, false, true); }},
      {"slot 1 zoomed", [&] { store(1, g1080, 1920, 1080); }},
      {"noir, no badge", [&] { set({.look = plugin::effects::LOOK_NOIR}, false, false); }},
      {"slot 2 noir", [&] { store(2, g640, 640, 360); }},
      {"no effects", [&] { set({}, false, true); }},
      {"slot 3 plain", [&] { store(3, g640, 640, 360); }},
      {"effects again", [&] { set({.exposure_ev = -1.0f}, false, true); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = target.frames.size();
    step.run();
    ASSERT_GT(target.frames.size(), before);
    ASSERT_FALSE(raw_target.frames.empty());
    // The present pipeline over the plain grid.
    RecordingTarget want_target;
    Compositor want(want_target);
    want.SetStudioFx(fx);
    want.mirror_horizontal.store(mirror);
    want.watermark_enabled.store(badge);
    // The plain grid goes in as an ordinary packed 1280x720 picture of slot 0. The default single
    // layout then runs it through the same processing, without any knowledge of quadrants.
    const Bytes& grid = raw_target.frames.back().bytes;
    want.StoreSlotFrame(0, grid.data(), kCanvasWidth, kCanvasHeight, kCanvasWidth, 1, true);
    ASSERT_EQ(want_target.frames.size(), 1u);
    EXPECT_TRUE(target.frames.back().bytes == want_target.frames.back().bytes);
  }
}

// A packed picture as a decoder shares it: its rows `stride` bytes apart and
// its chroma rows away from the luma, with junk between and beside them, so
// that a reader assuming a packed picture shows it.
platform::decode::Nv12Picture shared_copy(const Bytes& packed, std::uint32_t w, std::uint32_t h,
                                          std::uint32_t stride) {
  // With a stride of 704 and 360 rows the gap is 2880 bytes, so the chroma starts at 256,320 and
  // not at 253,440, where a packed layout would put it.
  const std::size_t gap = 4 * std::size_t{stride} + 64;
  auto store = std::make_shared<Bytes>(std::size_t{stride} * h * 3 / 2 + gap, 0xEE);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::copy_n(packed.begin() + std::size_t{y} * w, w, store->begin() + std::size_t{y} * stride);
  }
  const std::size_t chroma = std::size_t{stride} * h + gap;
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    std::copy_n(packed.begin() + std::size_t{w} * h + std::size_t{y} * w, w,
                store->begin() + chroma + std::size_t{y} * stride);
  }
  platform::decode::Nv12Picture p;
  p.luma = store->data();
  p.chroma = store->data() + chroma;
  p.width = w;
  p.height = h;
  p.stride = stride;
  // `store` goes out of scope here, so this reference is what keeps the two plane pointers valid.
  p.owner = store;
  return p;
}

// Pictures kept as their decoder shares them (chroma interleaved, or still
// planar) reach the ring as copied ones do, in every layout, with and
// without the badge (without it the single layout publishes the planes as
// they are, at their stride).
TEST(CompositorHandOver, SharedPicturesEqualCopiedOnes) {
  for (std::uint8_t layout : {LAYOUT_SINGLE, LAYOUT_PIP, LAYOUT_SPLIT, LAYOUT_GRID}) {
    for (bool badge : {true, false}) {
      SCOPED_TRACE(testing::Message() << "layout " << int(layout) << " badge " << badge);
      RecordingTarget copied, shared, planar;
      // A clock that stands still: the same grid throttling on all.
      const auto still = [] { return std::int64_t{1000}; };
      // All three start at the same reading and receive the same sequence, so they let through and
      // hold back the same pictures, and their frames can be paired by index.
      Compositor a(copied, still), b(shared, still), c3(planar, still);
      for (Compositor* c : {&a, &b, &c3}) {
        c->layout.store(layout);
        c->watermark_enabled.store(badge);
      }
      for (int i = 0; i < 6; ++i) {
        const auto slot = static_cast<std::uint8_t>(i % 2);
        // With two slots and a period of three, both the gradients and the flat pictures reach
        // each slot, and every flat picture has another luma.
        Bytes pic = i % 3 == 0 ? gradient(640, 360, 640) : solid(640, 360, 640, 40 * i);
        const auto kept = shared_copy(pic, 640, 360, 704);
        // The copied side at the same stride, so the single layout's ring
        // frames compare byte for byte.
        Bytes strided(std::size_t{704} * 360 * 3 / 2, 0xEE);
        // 540 is the 360 luma rows and the 180 chroma rows together, since both have 640 bytes in
        // a packed picture. The padding keeps 0xEE, as in the shared copy, so even unprocessed
        // frames compare equal in full.
        for (std::uint32_t y = 0; y < 540; ++y) {
          std::copy_n(pic.begin() + std::size_t{y} * 640, 640, strided.begin() + std::size_t{y} * 704);
        }
        a.StoreSlotFrame(slot, strided.data(), 640, 360, 704, i, true);
        b.StoreSlotPicture(slot, kept, i, true);
        // And with its chroma still planar, as the decoder keeps it.
        const auto p = planar_copy(strided, 640, 360, 704, 352);
        platform::decode::Nv12Picture planar_pic;
        planar_pic.luma = p->luma.data();
        planar_pic.planar = p->chroma.get();
        planar_pic.width = 640;
        planar_pic.height = 360;
        planar_pic.stride = 704;
        // The planes outlive this iteration only through the owner the slot keeps, which the next
        // recomposition depends on.
        planar_pic.owner = p;
        c3.StoreSlotPicture(slot, planar_pic, i, true);
      }
      ASSERT_FALSE(copied.frames.empty());
      for (const RecordingTarget* t : {&shared, &planar}) {
        ASSERT_EQ(copied.frames.size(), t->frames.size());
        for (std::size_t k = 0; k < copied.frames.size(); ++k) {
          EXPECT_TRUE(copied.frames[k].bytes == t->frames[k].bytes) << k;
          // The stride is compared too, since equal bytes read at another stride would be another
          // picture.
          EXPECT_EQ(copied.frames[k].stride, t->frames[k].stride) << k;
          EXPECT_EQ(copied.frames[k].timestamp, t->frames[k].timestamp);
        }
      }
    }
  }
}

// The slot keeps the picture's owner until a later picture replaces it, and
// a picture without its planes or owner is not stored.
TEST(CompositorHandOver, KeepsTheOwnerUntilReplaced) {
  RecordingTarget target;
  Compositor comp(target);
  const Bytes pic = solid(640, 360, 640, 80);
  auto first = shared_copy(pic, 640, 360, 640);
  // A weak pointer watches the planes' lifetime without adding to it.
  const std::weak_ptr<const void> first_owner = first.owner;
  comp.StoreSlotPicture(0, first, 5, true);
  // The test gives up its own reference, so whatever still keeps the planes alive belongs to the
  // compositor.
  first.owner.reset();
  EXPECT_FALSE(first_owner.expired());  // kept by the slot
  ASSERT_EQ(target.frames.size(), 1u);
  comp.StoreSlotPicture(0, shared_copy(pic, 640, 360, 640), 6, true);
  // Storing a later picture must release the earlier one, or the decoder's buffers would pile up
  // behind the slot.
  EXPECT_TRUE(first_owner.expired());

  // Either defect alone is enough: without an owner the planes could vanish while in use, and
  // without chroma the picture is incomplete. The second one has no planar chroma to take its
  // place.
  for (const auto& broken : {[&] {
                               auto p = shared_copy(pic, 640, 360, 640);
                               p.owner.reset();
                               return p;
                             }(),
                             [&] {
                               auto p = shared_copy(pic, 640, 360, 640);
                               p.chroma = nullptr;
                               return p;
                             }()}) {
    // Slot 1 has held nothing so far, so a valid slot afterwards could only come from the broken
    // picture.
    comp.StoreSlotPicture(1, broken, 7, true);
    EXPECT_FALSE(comp.SlotValid(1));
  }
}

// Keeps the bytes each preview was given.
class PreviewRecordingTarget : public RecordingTarget {
 public:
  void PresentPreview(const std::uint8_t* data, std::uint32_t, std::uint32_t height,
                      std::uint32_t stride) override {
    // The bytes are copied during the call, because the buffer may be the compositor's own or a
    // ring slot and be written again later.
    previews_bytes.emplace_back(data, data + std::size_t{stride} * height * 3 / 2);
  }
  std::vector<Bytes> previews_bytes;
};

// Writes in place as the ring does, into one of three slots holding bytes
// that no picture has, so a byte the fill leaves out shows.
class InPlaceTarget : public PreviewRecordingTarget {
 public:
  // Stands in for a ring that can be written in place. It hands out its slots in turn, lets `fill`
  // write the picture and returns the slot's bytes, from which the preview is then shown.
  const std::uint8_t* WriteRingFrameInPlace(
      std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::uint32_t pixel_format,
      std::uint64_t timestamp, std::uint32_t size,
      const std::function<void(std::uint8_t*)>& fill) override {
    EXPECT_EQ(pixel_format, kNv12PixelFormat);
    EXPECT_EQ(size, std::size_t{stride} * height * 3 / 2);
    Bytes& slot = slots[next++ % slots.size()];
    // The slots only grow. The filler covers new bytes, and on later turns an earlier picture's
    // bytes lie there instead, as they would in a ring that is reused.
    if (slot.size() < size) slot.resize(size, 0xA5);
    fill(slot.data());
    // The bytes are copied at once because the same slot is written again three pictures later.
    frames.push_back({width, height, stride, timestamp, slot.data(),
                      Bytes(slot.data(), slot.data() + size)});
    ++in_place;
    return slot.data();
  }
  std::array<Bytes, 3> slots;
  std::size_t next = 0;
  int in_place = 0;
};

// Pictures written straight into the ring carry the bytes that making them
// in the work buffer and copying them gives, in every layout and with every
// kind of processing, and so does the preview.
TEST(CompositorInPlace, RingPicturesEqualTheCopiedOnes) {
  using plugin::effects::StudioFxSettings;
  const StudioFxSettings none{};
  const StudioFxSettings lift{.exposure_ev = 0.5f, .contrast = 1.1f};
  const StudioFxSettings noir{.saturation = 0.5f, .look = plugin::effects::LOOK_NOIR};
  const StudioFxSettings warm_zoom{.temperature = 0.4f, .zoom = 1.7f,
                                   .look = plugin::effects::LOOK_WARM};
  const StudioFxSettings zoom_only{.zoom = 2.0f};
  // Rows of 322 pixels have 161 pairs, an odd number, and 182 rows give 91 chroma rows, which
  // leaves a remainder in loops that work in blocks. A stride of 352 adds padding, which the
  // processing has to skip and the pass-through has to keep.
  const struct Case {
    const char* name;
    std::uint8_t layout;
    std::uint32_t w, h, stride;
    StudioFxSettings fx;
    bool mirror, watermark;
    bool processed;  // whether the picture is made at all (else it passes as it is)
  } cases[] = {
      {"single, badge only", LAYOUT_SINGLE, 320, 180, 320, none, false, true, true},
      {"single, effects", LAYOUT_SINGLE, 320, 180, 320, lift, false, true, true},
      {"single, effects mirrored", LAYOUT_SINGLE, 320, 180, 320, lift, true, false, true},
      {"single, zoom and look mirrored", LAYOUT_SINGLE, 320, 180, 320, warm_zoom, true, true,
       true},
      {"single, zoom alone", LAYOUT_SINGLE, 320, 180, 320, zoom_only, false, false, true},
      {"single, odd pairs and padded rows", LAYOUT_SINGLE, 322, 182, 352, noir, true, true, true},
      {"single, padded rows as they are", LAYOUT_SINGLE, 322, 182, 352, none, false, false,
       false},
      {"pip", LAYOUT_PIP, 640, 360, 640, lift, false, true, true},
      {"split mirrored", LAYOUT_SPLIT, 640, 360, 640, noir, true, true, true},
      {"grid", LAYOUT_GRID, 640, 360, 640, lift, false, true, true},
      {"grid zoomed and mirrored", LAYOUT_GRID, 640, 360, 640, warm_zoom, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewRecordingTarget copied;
    InPlaceTarget in_place;
    const auto still = [] { return std::int64_t{1000}; };
    Compositor a(copied, still), b(in_place, still);
    for (Compositor* comp : {&a, &b}) {
      comp->layout.store(c.layout);
      comp->mirror_horizontal.store(c.mirror);
      comp->watermark_enabled.store(c.watermark);
      comp->SetStudioFx(c.fx);
    }
    const Bytes pics[] = {gradient(c.w, c.h, c.stride), solid(c.w, c.h, c.stride, 90)};
    // Just the slots the layout shows get a picture: four for the grid, one for single, two for
    // the others.
    const std::uint8_t used = c.layout == LAYOUT_GRID ? 4 : c.layout == LAYOUT_SINGLE ? 1 : 2;
    for (std::uint8_t slot = 0; slot < used; ++slot) {
      for (Compositor* comp : {&a, &b}) {
        comp->StoreSlotFrame(slot, pics[slot % 2].data(), c.w, c.h, c.stride, 10 + slot, true);
      }
    }
    // At a clock that stands still the grid may hold back the slots other than the primary. This
    // composition brings all stored pictures into one last frame.
    for (Compositor* comp : {&a, &b}) comp->ComposeAndPresent(0, true);
    ASSERT_FALSE(copied.frames.empty());
    ASSERT_EQ(copied.frames.size(), in_place.frames.size());
    // A picture that needs no processing exists already, so it goes through WriteRingFrame and the
    // in-place count has to stay 0.
    EXPECT_EQ(in_place.in_place, c.processed ? static_cast<int>(in_place.frames.size()) : 0);
    for (std::size_t k = 0; k < copied.frames.size(); ++k) {
      SCOPED_TRACE(k);
      const RingFrame &x = copied.frames[k], &y = in_place.frames[k];
      EXPECT_EQ(std::tie(x.width, x.height, x.stride, x.timestamp),
                std::tie(y.width, y.height, y.stride, y.timestamp));
      EXPECT_TRUE(x.bytes == y.bytes);
    }
    // In the in-place case the preview comes from the published ring bytes, in the other from the
    // work buffer, and the viewer must not see a difference.
    ASSERT_EQ(copied.previews_bytes.size(), in_place.previews_bytes.size());
    for (std::size_t k = 0; k < copied.previews_bytes.size(); ++k) {
      EXPECT_TRUE(copied.previews_bytes[k] == in_place.previews_bytes[k]) << k;
    }
  }
}

// Slot threads compose while the platform thread changes the layout and
// privacy and clears slots (ThreadSanitizer build).
TEST(CompositorThreads, SlotThreadsAndSettersRunTogether) {
  // `writes` is a plain int on purpose of the check: two overlapping calls would be a data race
  // that ThreadSanitizer reports, so the class also tests that the compositor serialises its
  // target.
  class CountingTarget : public PresentTarget {
   public:
    bool WriteRingFrame(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t,
                        const std::uint8_t*, std::uint32_t) override {
      ++writes;
      return true;
    }
    void SetRingPrivacy(bool) override {}
    void ResetRingSequence() override {}
    void PresentPreview(const std::uint8_t*, std::uint32_t, std::uint32_t,
                        std::uint32_t) override {}
    int writes = 0;  // under the compose mutex
  } target;
  Compositor comp(target);
  comp.layout.store(LAYOUT_GRID);
  std::atomic<bool> stop{false};
  std::vector<std::thread> slots;
  for (std::uint8_t s = 0; s < 4; ++s) {
    // `s` is captured by value because the loop variable changes while the thread is already
    // running.
    slots.emplace_back([&, s] {
      const Bytes pic = solid(320, 180, 320, static_cast<std::uint8_t>(50 + s));
      for (int i = 0; i < 25 && !stop.load(); ++i) {
        comp.StoreSlotFrame(s, pic.data(), 320, 180, 320, 1, true);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    comp.layout.store(static_cast<std::uint8_t>(i % 4));
    comp.SetStudioFx({.exposure_ev = static_cast<float>(i % 3)});
    // The shutter goes on at 0, 10, 20 and 30 and off at 5, 15, 25 and 35, so it ends switched off
    // and the slot threads' pictures can pass again.
    if (i % 5 == 0) comp.SetPrivacyShutter(i % 10 == 0);
    // Slots are cleared while their threads are still storing, so the call below meets both filled
    // and empty slots, and composing and resetting are both exercised.
    comp.InvalidateSlot(static_cast<std::uint8_t>(i % 4));
    comp.ComposeOrReset();
  }
  stop.store(true);
  // All threads must have ended before `comp` and `target` are destroyed, as they use both by
  // reference, and before `writes` is read without the mutex.
  for (auto& t : slots) t.join();
  comp.ComposeAndPresent(0, true);
  // The count does not depend on the threads' timing, since switching the shutter on publishes a
  // slate even when no slot holds a picture.
  EXPECT_GT(target.writes, 0);
}

}  // namespace
}  // namespace vx_texture
