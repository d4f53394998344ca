// The per-picture cost of the present pipeline's picture work on a four-slot
// 1280 x 720 grid composite: the studio effects with the watermark (in
// place, and mirrored into the work buffer as the pipeline does), zoom 2,
// and the preview's NV12 -> RGBA conversion. Peers in the same run: a hot
// memcpy of the whole picture, and libswscale doing the same crop and scale
// or conversion (nearest neighbour; BT.601 limited range). The process pins
// itself to one CPU of those it may use, so both sides run on the same core.
// Prints microseconds per picture and the ratios after the runs.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/common/simd_level.h"
#include "plugin/compositor/compositor.h"
#include "plugin/effects/studio_fx.h"
#include "plugin/effects/watermark.h"
#include "plugin/preview/nv12_to_rgba.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using plugin::effects::StudioFxSettings;

constexpr std::uint32_t W = 1280, H = 720;
constexpr std::size_t SIZE = std::size_t(W) * H * 3 / 2;  // 1,382,400

// Every effect on, as a user's look would have it.
const StudioFxSettings FX{0.5f, 1.2f, 1.3f,
                          0.3f, 1.0f, plugin::effects::LOOK_WARM};

// A grid composite as the compositor draws it: background luma 18, four
// 640 x 360 slots of camera-like content (gradients with noise, each its own
// tint), dividers of luma 36 on columns 639-640 and rows 359-360.
Bytes grid_composite() {
  Bytes pic(SIZE, 128);
  std::mt19937 rng(4);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const int slot = (y >= 360) * 2 + (x >= 640);
      const int v = 30 + int((x % 640) * 120 / 640) + int((y % 360) / 6) +
                    slot * 10 + int(rng() % 24);
      pic[std::size_t(y) * W + x] = static_cast<std::uint8_t>(v);
      if (x == 639 || x == 640 || y == 359 || y == 360)
        pic[std::size_t(y) * W + x] = 36;
    }
  }
  for (std::uint32_t y = 0; y < H / 2; ++y) {
    for (std::uint32_t x = 0; x < W; x += 2) {
      const int slot = (y >= 180) * 2 + (x >= 640);
      std::uint8_t* c = &pic[std::size_t(W) * H + std::size_t(y) * W + x];
      c[0] = static_cast<std::uint8_t>(100 + slot * 15 + rng() % 8);
      c[1] = static_cast<std::uint8_t>(160 - slot * 12 + rng() % 8);
    }
  }
  return pic;
}

const Bytes& composite() {
  static const Bytes pic = grid_composite();
  return pic;
}

void memcpy_peer(benchmark::State& state) {
  const Bytes& src = composite();
  Bytes dst(SIZE);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), SIZE);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

// `copy`: the picture first goes into the work buffer, as the present
// pipeline's geometric stage does (here a plain copy), then effects and
// badge run there in place.
void effects_ours(benchmark::State& state, core::SimdLevel level, bool copy) {
  const Bytes& src = composite();
  Bytes work = src;
  for (auto _ : state) {
    if (copy) std::memcpy(work.data(), src.data(), SIZE);
    plugin::effects::ApplyStudioFx(level, work.data(), W, H, W, FX);
    plugin::effects::DrawWatermark(work.data(), W, H, W);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
}

// The pipeline's step with the mirror on: the picture flipped into the work
// buffer with the effects in the same pass, then the badge.
void mirror_effects_ours(benchmark::State& state, core::SimdLevel level) {
  const Bytes& src = composite();
  Bytes work(SIZE);
  for (auto _ : state) {
    plugin::effects::CopyWithStudioFx(level, src.data(), W, H, W, work.data(),
                                      true, FX);
    plugin::effects::DrawWatermark(work.data(), W, H, W);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
}

// Zoom 2: the centre 640 x 360 scaled back to 1280 x 720.
constexpr float ZOOM = 2.0f;
constexpr std::uint32_t CROP_W = 640, CROP_H = 360, CROP_X = 320,
                        CROP_Y = 180;

void zoom_ours(benchmark::State& state) {
  const Bytes& src = composite();
  Bytes work(SIZE);
  for (auto _ : state) {
    vx_texture::ScaleMirrorZoomNv12(src.data(), W, H, W, work.data(), W, H,
                                    ZOOM, false);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
}

SwsContext* zoom_context() {
  return sws_getContext(int(CROP_W), int(CROP_H), AV_PIX_FMT_NV12, int(W),
                        int(H), AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr,
                        nullptr);
}

void swscale_zoom(SwsContext* ctx, const Bytes& src, Bytes& out) {
  const std::uint8_t* planes[4] = {
      src.data() + std::size_t(CROP_Y) * W + CROP_X,
      src.data() + std::size_t(W) * H + std::size_t(CROP_Y / 2) * W + CROP_X,
      nullptr, nullptr};
  const int strides[4] = {int(W), int(W), 0, 0};
  std::uint8_t* dst[4] = {out.data(), out.data() + std::size_t(W) * H, nullptr,
                          nullptr};
  const int dst_strides[4] = {int(W), int(W), 0, 0};
  sws_scale(ctx, planes, strides, 0, int(CROP_H), dst, dst_strides);
}

void zoom_swscale(benchmark::State& state) {
  SwsContext* ctx = zoom_context();
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const Bytes& src = composite();
  Bytes out(SIZE);
  for (auto _ : state) {
    swscale_zoom(ctx, src, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
}

// The share of bytes where our zoom and libswscale's pick another source
// pixel (their sampling phases differ), to show both do the same job.
double zoom_difference() {
  SwsContext* ctx = zoom_context();
  if (ctx == nullptr) return -1;
  Bytes ours(SIZE), theirs(SIZE);
  vx_texture::ScaleMirrorZoomNv12(composite().data(), W, H, W, ours.data(), W,
                                  H, ZOOM, false);
  swscale_zoom(ctx, composite(), theirs);
  sws_freeContext(ctx);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < SIZE; ++i) differ += ours[i] != theirs[i];
  return double(differ) / double(SIZE);
}

void preview_ours(benchmark::State& state, core::SimdLevel level) {
  const Bytes& src = composite();
  Bytes rgba(std::size_t(W) * H * 4);
  for (auto _ : state) {
    plugin::preview::ConvertNv12ToRgba(level, src.data(), W, H, W, rgba.data());
    benchmark::DoNotOptimize(rgba.data());
    benchmark::ClobberMemory();
  }
}

SwsContext* swscale_context() {
  SwsContext* ctx =
      sws_getContext(int(W), int(H), AV_PIX_FMT_NV12, int(W), int(H),
                     AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
  // Source limited range, destination full range.
  sws_setColorspaceDetails(ctx, bt601, 0, bt601, 1, 0, 1 << 16, 1 << 16);
  return ctx;
}

void swscale_convert(SwsContext* ctx, const Bytes& src, Bytes& rgba) {
  const std::uint8_t* planes[4] = {src.data(), src.data() + std::size_t(W) * H,
                                   nullptr, nullptr};
  const int strides[4] = {int(W), int(W), 0, 0};
  std::uint8_t* out[4] = {rgba.data(), nullptr, nullptr, nullptr};
  const int out_strides[4] = {int(W) * 4, 0, 0, 0};
  sws_scale(ctx, planes, strides, 0, int(H), out, out_strides);
}

void preview_swscale(benchmark::State& state) {
  SwsContext* ctx = swscale_context();
  if (ctx == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  const Bytes& src = composite();
  Bytes rgba(std::size_t(W) * H * 4);
  for (auto _ : state) {
    swscale_convert(ctx, src, rgba);
    benchmark::DoNotOptimize(rgba.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
}

// The largest difference of any channel between our conversion and
// libswscale's, to show both do the same job.
int conversion_difference() {
  SwsContext* ctx = swscale_context();
  if (ctx == nullptr) return -1;
  Bytes ours(std::size_t(W) * H * 4), theirs(ours.size());
  plugin::preview::ConvertNv12ToRgba(composite().data(), W, H, W, ours.data());
  swscale_convert(ctx, composite(), theirs);
  sws_freeContext(ctx);
  int worst = 0;
  for (std::size_t i = 0; i < ours.size(); ++i)
    worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const int cpu = bench::pin_to_one_cpu();
  composite();
  const auto add = [](const std::string& name, auto fn, auto... args) {
    benchmark::RegisterBenchmark(name.c_str(), fn, args...)
        ->Unit(benchmark::kMicrosecond);
  };
  add("composite/memcpy", memcpy_peer);
  add("preview/swscale", preview_swscale);
  add("zoom2/ours", zoom_ours);
  add("zoom2/swscale", zoom_swscale);
  for (const core::SimdLevel level : core::available_simd_levels()) {
    const std::string l(core::to_text(level));
    add("effects/" + l, effects_ours, level, false);
    add("copy+effects/" + l, effects_ours, level, true);
    add("mirror+effects/" + l, mirror_effects_ours, level);
    add("preview/" + l, preview_ours, level);
  }
  bench::MedianTableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& m = reporter.micros;
  const auto get = [&](const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  };
  const double copy = get("composite/memcpy");
  const double sws = get("preview/swscale");
  std::printf(
      "\nFour-slot %ux%u NV12 grid composite (%zu bytes), pinned to CPU %d; "
      "microseconds per picture\n"
      "effects: exposure, contrast, saturation, temperature and the warm "
      "look, then the badge, in place\n"
      "copy+effects: the same after copying the picture into the work "
      "buffer\n"
      "mirror+effects: the pipeline with the mirror on: flipped into the "
      "work buffer with the effects in one pass, then the badge\n"
      "zoom2: the centre 640x360 scaled to 1280x720\n"
      "peers: memcpy of the whole picture (hot); libswscale SWS_POINT "
      "(zoom: NV12 crop -> NV12; preview: NV12 -> RGBA, BT.601 limited "
      "range)\n",
      W, H, SIZE, cpu);
  std::printf("%-14s %-8s %10s %10s %9s %7s\n", "operation", "level", "ours",
              "peer", "ratio", "target");
  for (const core::SimdLevel level : core::available_simd_levels()) {
    const std::string l(core::to_text(level));
    for (const char* op : {"effects", "copy+effects", "mirror+effects"}) {
      const double ours = get(std::string(op) + "/" + l);
      if (ours > 0 && copy > 0)
        std::printf("%-14s %-8s %10.1f %10.1f %8.2fx %7s\n", op, l.c_str(),
                    ours, copy, ours / copy, "<= 3x");
    }
    const double ours = get("preview/" + l);
    if (ours > 0 && sws > 0)
      std::printf("%-14s %-8s %10.1f %10.1f %8.2fx %7s\n", "preview", l.c_str(),
                  ours, sws, ours / sws, "<= 1x");
  }
  const double zoom = get("zoom2/ours"), sws_zoom = get("zoom2/swscale");
  if (zoom > 0 && sws_zoom > 0)
    std::printf("%-14s %-8s %10.1f %10.1f %8.2fx %7s\n", "zoom2", "-", zoom,
                sws_zoom, zoom / sws_zoom, "<= 1x");
  std::printf(
      "chosen at run time: %s; largest channel difference from "
      "libswscale: %d; zoom bytes sampled elsewhere than libswscale: "
      "%.1f %%\n",
      std::string(core::to_text(core::best_simd_level())).c_str(),
      conversion_difference(), zoom_difference() * 100);
  return 0;
}
