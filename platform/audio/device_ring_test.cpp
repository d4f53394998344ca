#include "platform/audio/device_ring.h"

#include <gtest/gtest.h>

#include <vector>


namespace platform::audio {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t RATE = 48000;

// A writer that tops the ring up whenever it is woken, as the render loop
// does, stamping each frame with its write position.
struct Writer {
  DeviceRing& ring;
  std::uint32_t fill() {
    const std::uint32_t n = ring.buffer_frames() - ring.padding();
    ring.commit(n);
    return n;
  }
};

// A writer woken after the cycles that ask for it and topping the ring up,
// as the render loop does: the ring never runs short, and short periods
// wake it less often.
TEST(DeviceRingTest, WakesTheWriterOnceTheRingHoldsNoMoreThanTheMargin) {
  const struct {
    std::uint32_t quantum, buffer;
    int cycles_per_wake;
  } cases[] = {
      {1024, 2048, 1},  // two 21.3 ms periods: after every cycle
      {256, 960, 2},    // 20 ms of 5.3 ms periods: every other one
      {128, 960, 5},    // 2.7 ms periods
      {2048, 4096, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quantum);
    DeviceRing ring(c.buffer, RATE, 5ms);
    Writer writer{ring};
    writer.fill();
    int wakes = 0;
    const int cycles = 60;
    for (int k = 0; k < cycles; ++k) {
      ASSERT_EQ(ring.play(c.quantum, 0).take, c.quantum) << "cycle " << k;
      if (ring.wake_writer(c.quantum)) {
        ++wakes;
        writer.fill();
      }
    }
    EXPECT_EQ(cycles / wakes, c.cycles_per_wake);
  }
}

TEST(DeviceRingTest, PaddingCountsThePeriodInPlayAndNothingBehindTheClock) {
  DeviceRing ring(2048, RATE, 5ms);
  EXPECT_EQ(ring.padding(), 0u);
  ring.commit(2048);
  EXPECT_EQ(ring.padding(), 2048u);
  ring.play(1024, 0);
  EXPECT_EQ(ring.padding(), 2048u);  // 1024 queued, 1024 playing
  ring.play(1024, 0);
  EXPECT_EQ(ring.padding(), 1024u);
  // The writer missed a cycle: it played as silence, and the writer is a
  // period behind the clock.
  const DeviceRing::Play silent = ring.play(1024, 0);
  EXPECT_EQ(silent.take, 0u);
  EXPECT_EQ(ring.padding(), 0u);
}

TEST(DeviceRingTest, FramesWrittenForSlotsAlreadyPlayedAreDropped) {
  DeviceRing ring(2048, RATE, 5ms);
  Writer writer{ring};
  writer.fill();
  ring.play(1024, 0);
  ring.play(1024, 0);
  ring.play(1024, 0);  // the writer was late: silence
  // Woken late, it tops up: the first period's frames are for the slot just
  // played and are dropped; the next cycle plays what follows them.
  EXPECT_EQ(writer.fill(), 2048u);
  const DeviceRing::Play next = ring.play(1024, 0);
  EXPECT_EQ(next.from, 3u * 1024);
  EXPECT_EQ(next.take, 1024u);
}

TEST(DeviceRingTest, CyclesRunWithoutTheStreamCountAsPlayed) {
  DeviceRing ring(2048, RATE, 5ms);
  Writer writer{ring};
  writer.fill();
  ring.play(1024, 0);
  // One cycle the server ran without us: the next plays the period that
  // waited. While it is copied out the writer may fill only up to it; those
  // frames are for the skipped slot and are dropped, the next cycle is
  // silent, and the writer is back on time with the one after.
  const DeviceRing::Play late = ring.play(1024, 1024);
  EXPECT_EQ(late.from, 1024u);
  EXPECT_EQ(late.take, 1024u);
  EXPECT_EQ(ring.padding(), 1024u);
  EXPECT_EQ(writer.fill(), 1024u);
  const DeviceRing::Play silent = ring.play(1024, 0);
  EXPECT_EQ(silent.from, 3u * 1024);
  EXPECT_EQ(silent.take, 0u);
  EXPECT_EQ(writer.fill(), 2048u);
  const DeviceRing::Play next = ring.play(1024, 0);
  EXPECT_EQ(next.from, 4u * 1024);
  EXPECT_EQ(next.take, 1024u);
  // A jump of the server's clock costs at most four buffers.
  ring.play(1024, 1'000'000);
  EXPECT_EQ(ring.play(1024, 0).from, 5u * 1024 + 1024 + 4 * 2048);
}

// The worst order of the two threads: the writer fills all its room between
// play() and the device copying the period out. Every frame copied must be
// the one written for its position, whatever the device skipped.
TEST(DeviceRingTest, TheWriterNeverOverwritesThePeriodBeingCopiedOut) {
  const struct {
    std::uint32_t buffer, quantum;
  } cases[] = {{2048, 1024}, {960, 256}, {960, 128}, {1000, 480}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    SCOPED_TRACE(c.quantum);
    DeviceRing ring(c.buffer, RATE, 5ms);
    std::vector<std::uint64_t> slots(c.buffer, ~0ull);
    auto fill = [&] {
      const std::uint32_t n = ring.buffer_frames() - ring.padding();
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t pos = ring.write_position() + i;
        slots[pos % c.buffer] = pos;
      }
      ring.commit(n);
    };
    fill();
    std::uint64_t seed = 1;
    std::uint64_t played = 0;
    for (int k = 0; k < 2000; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const auto r = static_cast<std::uint32_t>(seed >> 33);
      // Mostly on time; now and then a skip, short or up to past the cap.
      std::uint64_t skipped = 0;
      if (r % 7 == 0) skipped = r % (c.buffer / 2 + 1);
      if (r % 53 == 0) skipped = std::uint64_t{r} % (8ull * c.buffer);
      const DeviceRing::Play play = ring.play(c.quantum, skipped);
      played += play.take;
      if (r % 3 != 0) fill();  // sometimes the writer sleeps through
      for (std::uint32_t i = 0; i < play.take; ++i) {
        ASSERT_EQ(slots[(play.from + i) % c.buffer], play.from + i)
            << "cycle " << k << " frame " << i;
      }
      if (r % 3 == 0) fill();
    }
    EXPECT_GT(played, 1000u * c.quantum);  // the skips did not starve it
  }
}

}  // namespace
}  // namespace platform::audio
