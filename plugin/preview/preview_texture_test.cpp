#include "plugin/preview/preview_texture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/embedding/headless_engine.h"

namespace plugin::preview {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

constexpr Rgb SWEEP = {56, 189, 248};

Rgb pixel(const PixelBuffer& b, std::size_t x, std::size_t y) {
  const std::uint8_t* p = b.buffer + (y * b.width + x) * 4;
  EXPECT_EQ(p[3], 255) << "alpha at " << x << "," << y;
  return {p[0], p[1], p[2]};
}

// A uniform grey NV12 picture: luma `y`, chroma 128.
Bytes grey_nv12(std::uint32_t w, std::uint32_t h, std::uint8_t y) {
  Bytes b(std::size_t(w) * h * 3 / 2, 128);
  std::fill_n(b.begin(), std::size_t(w) * h, y);
  return b;
}

// The grey RGB value luma `y` converts to.
std::uint8_t grey_of(std::uint8_t y) {
  return static_cast<std::uint8_t>(
      std::clamp((298 * y - 4768 + 128) >> 8, 0, 255));
}

TEST(PreviewTextureTest, StartsWithTestPatternFrameZeroAtItsSize) {
  PreviewTexture t(640, 360);
  EXPECT_EQ(t.texture_id(), -1);
  const PixelBuffer* b = t.ProvidePixelBuffer(1, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->width, 640u);
  EXPECT_EQ(b->height, 360u);
  EXPECT_EQ(pixel(*b, 0, 200), SWEEP);
  EXPECT_EQ(pixel(*b, 11, 200), SWEEP);
  EXPECT_NE(pixel(*b, 12, 200), SWEEP);
}

TEST(PreviewTextureTest, SweepBandMovesSixColumnsLeftEachFrame) {
  constexpr std::uint32_t W = 640, H = 360, ROW = 180;  // no grid line
  const struct {
    std::uint32_t frame;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> band;  // [from, to]
  } cases[] = {
      {0, {{0, 11}}},
      {1, {{0, 5}, {W - 6, W - 1}}},
      {2, {{W - 12, W - 1}}},
      {50, {{340, 351}}},
      // 6 x 0x2AAAAAAB wraps to 2 at 32 bits.
      {0x2AAAAAABu, {{0, 9}, {W - 2, W - 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("frame " + std::to_string(c.frame));
    PreviewTexture t(W, H);
    t.FillTestPattern(c.frame);
    const PixelBuffer* b = t.ProvidePixelBuffer(W, H);
    for (std::uint32_t x = 0; x < W; ++x) {
      bool in_band = false;
      for (const auto& [from, to] : c.band) in_band |= x >= from && x <= to;
      ASSERT_EQ(pixel(*b, x, ROW) == SWEEP, in_band) << "column " << x;
    }
  }
}

TEST(PreviewTextureTest, PatternHasBarsGridLinesAndGradient) {
  constexpr std::uint32_t W = 640, H = 360;
  PreviewTexture t(W, H);
  t.FillTestPattern(50);  // band at columns 340-351
  const PixelBuffer* b = t.ProvidePixelBuffer(W, H);
  const struct {
    std::uint32_t x, y;
    Rgb rgb;
  } cases[] = {
      {10, 5, {30, 41, 59}},     {120, 5, {16, 185, 129}},
      {250, 29, {56, 189, 248}}, {330, 0, {167, 139, 250}},
      {500, 10, {245, 158, 11}}, {639, 5, {239, 68, 68}},
      {213, 100, {52, 64, 84}},  {426, 300, {52, 64, 84}},
      {100, 120, {52, 64, 84}},  {100, 240, {52, 64, 84}},
      {213, 5, {52, 64, 84}},    {100, 30, {14, 21, 33}},
      {100, 359, {14, 39, 69}},  {345, 120, {56, 189, 248}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pixel(*b, c.x, c.y), c.rgb) << c.x << "," << c.y;
}

TEST(PreviewTextureTest, LivePictureResizesTheBufferItFills) {
  PreviewTexture t(640, 360);
  t.ProvidePixelBuffer(0, 0);
  const Bytes frame = grey_nv12(1280, 720, 180);
  t.PublishNv12Frame(frame.data(), 1280, 720, 1280);
  const PixelBuffer* b = t.ProvidePixelBuffer(0, 0);
  EXPECT_EQ(b->width, 1280u);
  EXPECT_EQ(b->height, 720u);
  const Rgb grey = {grey_of(180), grey_of(180), grey_of(180)};
  EXPECT_EQ(pixel(*b, 0, 0), grey);
  EXPECT_EQ(pixel(*b, 1279, 719), grey);

  // A test pattern goes into whichever buffer is the back one, at its size:
  // one the live pictures have not reached yet keeps the created size.
  t.FillTestPattern(3);
  b = t.ProvidePixelBuffer(0, 0);
  EXPECT_EQ(b->width, 640u);
  EXPECT_EQ(b->height, 360u);
  t.PublishNv12Frame(frame.data(), 1280, 720, 1280);
  t.PublishNv12Frame(frame.data(), 1280, 720, 1280);
  t.PublishNv12Frame(frame.data(), 1280, 720, 1280);
  t.FillTestPattern(4);
  b = t.ProvidePixelBuffer(0, 0);
  EXPECT_EQ(b->width, 1280u);
  EXPECT_EQ(b->height, 720u);
  EXPECT_EQ(pixel(*b, 1256, 400), SWEEP);  // frame 4: columns 1256-1267
  EXPECT_EQ(pixel(*b, 1267, 400), SWEEP);
  EXPECT_NE(pixel(*b, 1268, 400), SWEEP);
}

TEST(PreviewTextureTest, EngineGetsTheNewestOfTwoPictures) {
  PreviewTexture t(64, 36);
  const PixelBuffer* first = t.ProvidePixelBuffer(0, 0);
  const std::uint8_t* pattern = first->buffer;
  const Bytes older = grey_nv12(64, 36, 60), newer = grey_nv12(64, 36, 200);
  t.PublishNv12Frame(older.data(), 64, 36, 64);
  t.PublishNv12Frame(newer.data(), 64, 36, 64);
  const PixelBuffer* b = t.ProvidePixelBuffer(0, 0);
  EXPECT_EQ(pixel(*b, 5, 5)[0], grey_of(200));
  const std::uint8_t* shown = b->buffer;
  // Nothing new: the same buffer again.
  EXPECT_EQ(t.ProvidePixelBuffer(0, 0)->buffer, shown);
  // The buffers rotate without reallocating: the next two pictures land in
  // the one that held the older picture and in the pattern's.
  t.PublishNv12Frame(older.data(), 64, 36, 64);
  const std::uint8_t* third = t.ProvidePixelBuffer(0, 0)->buffer;
  EXPECT_NE(third, shown);
  EXPECT_NE(third, pattern);
  t.PublishNv12Frame(newer.data(), 64, 36, 64);
  EXPECT_EQ(t.ProvidePixelBuffer(0, 0)->buffer, pattern);
}

// Registered with the headless engine, whose raster thread draws marked
// textures through their callbacks: it draws the newest picture at its size.
TEST(PreviewTextureTest, EngineRasterThreadDrawsThePublishedPicture) {
  using namespace std::chrono_literals;
  PreviewTexture t(64, 36);
  platform::embedding::HeadlessEngine engine;
  auto* textures = engine.textures();
  const std::int64_t id = textures->RegisterTexture(t.texture());
  t.set_texture_id(id);
  ASSERT_TRUE(textures->MarkTextureFrameAvailable(id));
  auto frame = textures->WaitForFrame(id, 0, 5s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 64u);
  EXPECT_EQ((Rgb{frame->rgba[0], frame->rgba[1], frame->rgba[2]}), SWEEP);

  const Bytes live = grey_nv12(96, 54, 150);
  t.PublishNv12Frame(live.data(), 96, 54, 96);
  ASSERT_TRUE(textures->MarkTextureFrameAvailable(id));
  frame = textures->WaitForFrame(id, frame->count, 5s);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 96u);
  EXPECT_EQ(frame->height, 54u);
  EXPECT_EQ(frame->rgba[4 * 96 * 54 - 2], grey_of(150));

  bool unregistered = false;
  textures->UnregisterTexture(id, [&] { unregistered = true; });
  EXPECT_TRUE(engine.RunUntil([&] { return unregistered; }, 5s));
}

// Two writers serialised by one mutex (as the plug-in's texture map does)
// publish pictures of rising grey while the raster side keeps drawing: every
// buffer it gets is whole (one grey throughout), never older than the one
// before, and unchanged until it asks again.
TEST(PreviewTextureTest, RasterThreadNeverSeesABufferBeingWritten) {
  constexpr std::uint32_t W = 320, H = 180;
  constexpr int FIRST = 20, LAST = 235;  // greys 5..255, all distinct
  std::vector<Bytes> frames;
  for (int y = 0; y <= LAST; ++y)
    frames.push_back(grey_nv12(W, H, static_cast<std::uint8_t>(y)));
  PreviewTexture t(W, H);
  // From here on every buffer handed over is a grey picture.
  t.PublishNv12Frame(frames[FIRST].data(), W, H, W);
  std::mutex textures_mutex;
  int next = FIRST + 1;
  std::atomic<bool> done{false};

  const auto writer = [&] {
    for (;;) {
      std::lock_guard lock(textures_mutex);
      if (next > LAST) return;
      t.PublishNv12Frame(frames[next].data(), W, H, W);
      ++next;
    }
  };
  std::thread a(writer), b(writer);
  std::thread done_marker([&] {
    a.join();
    b.join();
    done = true;
  });

  // Returns what went wrong, or nothing; the threads are joined either way.
  int last_grey = -1, draws = 0;
  const auto draw = [&](bool& reached_last) -> std::string {
    const bool finished = done.load();
    const PixelBuffer* pb = t.ProvidePixelBuffer(W, H);
    if (pb->width != W || pb->height != H) return "wrong size";
    const std::uint8_t first = pb->buffer[0];
    const auto whole = [&] {
      for (std::size_t i = 0; i < std::size_t(W) * H * 4; i += 4)
        if (pb->buffer[i] != first || pb->buffer[i + 1] != first ||
            pb->buffer[i + 2] != first || pb->buffer[i + 3] != 255)
          return false;
      return true;
    };
    if (!whole()) return "torn buffer";
    if (first < last_grey) return "older picture after a newer one";
    last_grey = first;
    std::this_thread::yield();
    if (!whole()) return "buffer changed while drawn";
    reached_last = finished && first == grey_of(LAST);
    return "";
  };
  std::string error;
  for (bool reached_last = false; !reached_last && error.empty(); ++draws)
    error = draw(reached_last);
  done_marker.join();
  EXPECT_EQ(error, "") << "at draw " << draws;
}

}  // namespace
}  // namespace plugin::preview
