/*
 * Drives a real source and its stream through a fake clock and a private frame ring, and checks
 * picture content, allocator use and pacing. The fixture starts the source, takes the stream from
 * its first event and drains the start events, so that each later request should leave exactly one
 * sample event. Time moves only through the fake clock, so waits can be compared to the
 * microsecond. The placeholder's stripe moves ten pixels per generated picture, and its position
 * tells how many were made.
 */
#include "vcam/source/media_stream.h"

#include <gtest/gtest.h>

#include "plugin/ring/frame_ring_writer.h"
#include "plugin/ring/ring_test_support.h"
#include "vcam/source/media_source.h"
#include "vcam/source/server_object_count.h"
#include "vcam/source/source_test_support.h"

namespace vantorelix::winmf {
namespace {

using namespace platform::mf;
using platform::com::ComPtr;
using platform::com::S_OK;
using testing::FakeClock;
using testing::Picture;
using testing::PictureOf;
using testing::Requesting;
using testing::TakeEvents;
using testing::TypesOf;

// A 1280x720 NV12 frame whose bytes follow from their position and `seed`.
std::vector<std::uint8_t> PatternFrame(std::uint32_t /*w*/, std::uint32_t h,
                                       std::uint32_t stride,
                                       std::uint32_t seed) {
  // NV12 has a full luma plane and then interleaved chroma of half that size: 1280x720 takes
  // 1,382,400 bytes.
  std::vector<std::uint8_t> f(std::size_t{stride} * h * 3 / 2);
  // The row term matters: 1280 * 31 is a multiple of 256, so without it all rows at that stride
  // would be equal and a copy from the wrong row would pass.
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = static_cast<std::uint8_t>(i * 31 + i / stride * 7 + seed);
  return f;
}

class MediaStreamTest : public ::testing::Test {
 public:
  void SetUp() override { Build(std::make_shared<FakeClock>()); }
  // The stream and the source refer to each other until Shutdown, so releasing the pointers alone
  // would not free them.
  void TearDown() override {
    stream_.reset();
    if (source_) source_->Shutdown();
    source_.reset();
    writer_.CloseFrameRing();
  }

  // May be called again within a test to swap the clock; the previous source is shut down first.
  void Build(std::shared_ptr<FakeClock> clock) {
    stream_.reset();
    if (source_) source_->Shutdown();
    clock_ = std::move(clock);
    source_ = ComPtr<VantorelixMediaSource>::attach(
        VantorelixMediaSource::Create(clock_));
    ComPtr<IMFPresentationDescriptor> pd;
    ASSERT_EQ(source_->CreatePresentationDescriptor(pd.put()), S_OK);
    ASSERT_EQ(source_->Start(pd.get(), nullptr, nullptr), S_OK);
    auto events = TakeEvents(source_.get());
    ASSERT_EQ(events.size(), 2u);
    PropVariant v;
    // The first of the two events carries the new stream as its value.
    events[0]->GetValue(&v);
    std::get<ComPtr<platform::com::IUnknown>>(v.value).as(&stream_);
    ASSERT_TRUE(stream_);
    // Removes the start event, which Next would otherwise count along with the sample.
    TakeEvents(stream_.get());
  }

  // Keeps stream_ as it is and does not fetch it again from the source's events.
  void Restart(std::uint32_t w, std::uint32_t h) {
    auto pd = Requesting(source_.get(), w, h, 30);
    ASSERT_EQ(source_->Start(pd.get(), nullptr, nullptr), S_OK);
    TakeEvents(source_.get());
    TakeEvents(stream_.get());
  }

  // The sample event is queued before RequestSample returns, so it can be taken without waiting.
  // Returns null unless exactly one event came, and callers have to check for that.
  ComPtr<IMFSample> Next() {
    EXPECT_EQ(stream_->RequestSample(nullptr), S_OK);
    auto events = TakeEvents(stream_.get());
    EXPECT_EQ(TypesOf(events), std::vector<MediaEventType>{MEMediaSample});
    ComPtr<IMFSample> sample;
    if (events.size() != 1) return sample;
    PropVariant v;
    events[0]->GetValue(&v);
    std::get<ComPtr<platform::com::IUnknown>>(v.value).as(&sample);
    return sample;
  }

  Picture NextPicture(std::uint32_t w = 1280, std::uint32_t h = 720) {
    auto s = Next();
    if (!s) return {};
    return PictureOf(s.get(), w, h);
  }

  // The byte count comes from the vector, not from the dimensions, so a test can pass a frame that
  // is too short for its size.
  void Write(const std::vector<std::uint8_t>& f, std::uint32_t w,
             std::uint32_t h, std::uint32_t stride, std::uint32_t format = 1) {
    ASSERT_TRUE(writer_.WriteRingFrame(w, h, stride, format, 0, f.data(),
                                       static_cast<std::uint32_t>(f.size())));
  }

  plugin::ring::testing::PrivateRing ring_;
  plugin::ring::FrameRingWriter writer_;
  std::shared_ptr<FakeClock> clock_;
  ComPtr<VantorelixMediaSource> source_;
  ComPtr<IMFMediaStream2> stream_;
};

// Looks at both edges of the 18-pixel stripe on the middle row. At x0 = 0 there is no left
// neighbour, and x0 - 1 would wrap around.
bool IsPlaceholderWithStripeAt(const Picture& p, std::uint32_t x0) {
  const std::uint32_t y = p.height / 2;
  return p.luma(x0, y) == 178 && p.luma(x0 + 17, y) == 178 &&
         (x0 == 0 || p.luma(x0 - 1, y) != 178) && p.luma(x0 + 18, y) != 178;
}

TEST_F(MediaStreamTest, WithoutARingThePlaceholderStripeMovesTenPixels) {
  EXPECT_TRUE(IsPlaceholderWithStripeAt(NextPicture(), 10));
  EXPECT_TRUE(IsPlaceholderWithStripeAt(NextPicture(), 20));
  // A ring that appears later is picked up by the next sample.
  ASSERT_TRUE(writer_.OpenFrameRing());
  auto f = PatternFrame(1280, 720, 1280, 1);
  Write(f, 1280, 720, 1280);
  EXPECT_EQ(NextPicture().bytes, f);
}

TEST_F(MediaStreamTest, RingFramesAreCopiedOrScaled) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  auto f = PatternFrame(1280, 720, 1280, 2);
  Write(f, 1280, 720, 1280);
  EXPECT_EQ(NextPicture().bytes, f);
  // A padded stride is copied row by row.
  auto padded = PatternFrame(1280, 720, 1408, 3);
  Write(padded, 1280, 720, 1408);
  Picture p = NextPicture();
  // Row 719 starts at 719 * 1408, past 128 bytes of padding in each earlier row; the chroma plane
  // starts after 720 full strides.
  EXPECT_EQ(p.luma(1279, 719), padded[719 * 1408 + 1279]);
  EXPECT_EQ(p.chroma(1279, 359), padded[1408 * 720 + 359 * 1408 + 1279]);

  // Scaling to 1920x1080 maps each coordinate by 2/3, rounded down: luma (3,3) comes from (2,2)
  // and (1919,1079) from (1279,719). Chroma moves in byte pairs, so byte 4 is pair 2, which comes
  // from pair 1 at byte 2, and row 1 comes from row 0.
  Restart(1920, 1080);
  Write(f, 1280, 720, 1280);
  p = NextPicture(1920, 1080);
  EXPECT_EQ(p.luma(0, 0), f[0]);
  EXPECT_EQ(p.luma(1919, 1079), f[719 * 1280 + 1279]);
  EXPECT_EQ(p.luma(3, 3), f[2 * 1280 + 2]);
  EXPECT_EQ(p.chroma(4, 1), f[1280 * 720 + 2]);
}

TEST_F(MediaStreamTest, UnusableFramesGiveThePlaceholder) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  struct Case {
    const char* name;
    std::uint32_t w, h, stride, format;
  } cases[] = {{"32 wide", 32, 720, 32, 1},
               {"32 high", 1280, 32, 1280, 1},
               {"pixel format 2", 1280, 720, 1280, 2},
               {"wider than its stride", 1280, 720, 1000, 1}};
  // Grows by ten per case, so each check also shows that exactly one placeholder was made for each
  // bad frame.
  std::uint32_t x0 = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = PatternFrame(c.w, c.h, c.stride, 4);
    // Write asserts that the writer accepts the frame, so it is the reading side that has to turn
    // it down.
    Write(f, c.w, c.h, c.stride, c.format);
    EXPECT_TRUE(IsPlaceholderWithStripeAt(NextPicture(), x0));
    x0 += 10;
  }
  // Fewer bytes than stride × height imply.
  std::vector<std::uint8_t> short_frame(1280 * 720);
  // 921,600 bytes cover the luma plane only; the full frame needs 1,382,400.
  Write(short_frame, 1280, 720, 1280);
  EXPECT_TRUE(IsPlaceholderWithStripeAt(NextPicture(), x0));
}

TEST_F(MediaStreamTest, PrivacyShowsTheSlateAndStillAdvancesTheCounter) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  auto f = PatternFrame(1280, 720, 1280, 5);
  Write(f, 1280, 720, 1280);
  EXPECT_EQ(NextPicture().bytes, f);
  writer_.SetRingPrivacy(true);
  // All zeros, in chroma too, so it cannot be mistaken for the slate's 18 and 128.
  std::vector<std::uint8_t> black(1280 * 720 * 3 / 2);
  Write(black, 1280, 720, 1280);
  // Each slate advances the stripe counter although no stripe is visible. Samples copied from the
  // ring do not, which is why the placeholder at the end stands at 30 and not at 60.
  for (int i = 0; i < 2; ++i) {
    Picture p = NextPicture();
    EXPECT_EQ(p.luma(0, 0), 18);
    EXPECT_EQ(p.luma(1279, 719), 18);
    EXPECT_EQ(p.chroma(0, 0), 128);
    EXPECT_EQ(p.chroma(1279, 359), 128);
  }
  // Privacy off clears only the flag: the black frame written under it
  // shows until the next one.
  writer_.SetRingPrivacy(false);
  EXPECT_EQ(NextPicture().bytes, black);
  Write(f, 1280, 720, 1280);
  EXPECT_EQ(NextPicture().bytes, f);
  // A closed writer empties the ring: the third placeholder sample.
  writer_.CloseFrameRing();
  EXPECT_TRUE(IsPlaceholderWithStripeAt(NextPicture(), 30));
}

TEST_F(MediaStreamTest, SamplesComeFromTheAllocatorWhenItsBuffersFit) {
  ASSERT_TRUE(writer_.OpenFrameRing());
  auto f = PatternFrame(1280, 720, 1280, 6);
  Write(f, 1280, 720, 1280);
  ComPtr<IMFVideoSampleAllocatorEx> alloc;
  ASSERT_EQ(MFCreateVideoSampleAllocatorEx(IMFVideoSampleAllocatorEx::IID,
                                           alloc.put_void()),
            S_OK);
  ComPtr<IMFMediaType> small;
  CreateNv12MediaType(1280, 540, 30, small.put());
  // One sample at most, so a single allocation shows whether the stream holds it. A 1280x540
  // buffer has 1,036,800 bytes, too few for the 1,382,400 needed.
  ASSERT_EQ(alloc->InitializeSampleAllocatorEx(1, 1, nullptr, small.get()),
            S_OK);
  ASSERT_EQ(source_->SetDefaultAllocator(0, alloc.get()), S_OK);
  // Its 1280x540 buffers cannot hold 1280x720: the stream's own buffer.
  ComPtr<IMFSample> s = Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(PictureOf(s.get(), 1280, 720).bytes, f);
  ComPtr<IMFSample> lent;
  // Succeeds only if the stream has not kept the allocator's one sample after finding it too
  // small.
  ASSERT_EQ(alloc->AllocateSample(lent.put()), S_OK);
  lent.reset();

  ComPtr<IMFMediaType> fitting;
  CreateNv12MediaType(1280, 720, 30, fitting.put());
  ASSERT_EQ(alloc->InitializeSampleAllocatorEx(1, 1, nullptr, fitting.get()),
            S_OK);
  // Nothing was written since, so the ring yields the same frame again.
  s = Next();
  ASSERT_TRUE(s);
  EXPECT_EQ(PictureOf(s.get(), 1280, 720).bytes, f);
  // The allocator's one sample is out.
  EXPECT_EQ(alloc->AllocateSample(lent.put()), MF_E_SAMPLEALLOCATOR_EMPTY);
  // Releasing the sample returns it to the allocator, which can then lend it again.
  s.reset();
  EXPECT_EQ(alloc->AllocateSample(lent.put()), S_OK);
}

// Pacing: the deadline moves one interval (in nanoseconds) per sample.
TEST_F(MediaStreamTest, PacingWaitsForEachIntervalWithTheTimer) {
  Next();  // the first sample after Start goes at once
  EXPECT_TRUE(clock_->timer_sets_us.empty());
  const std::int64_t t0 = clock_->NowNs();
  Next();
  ASSERT_EQ(clock_->timer_sets_us.size(), 1u);
  EXPECT_EQ(clock_->timer_sets_us[0], 33'333 - 500);
  // Only the wait moves the fake clock; building the sample takes no time on it.
  EXPECT_EQ(clock_->NowNs() - t0, (33'333 - 500) * 1000);
  // Woken 0.5 ms early: the next deadline is still t0 + 2 intervals.
  Next();
  ASSERT_EQ(clock_->timer_sets_us.size(), 2u);
  // The clock stands at t0 + 32,833 us and the deadline at t0 + 66,666, so 33,833 - 500 = 33,333.
  EXPECT_EQ(clock_->timer_sets_us[1], 33'333);
  // 150 ms late: at once, and the next one interval after that.
  clock_->Advance(150'000'000);
  // The last sample left at t0 + 66,166 us with the next deadline at t0 + 99,999. The clock is now
  // at t0 + 216,166, which is 116,167 us late and over the 100 ms limit.
  Next();
  EXPECT_EQ(clock_->timer_sets_us.size(), 2u);
  Next();
  ASSERT_EQ(clock_->timer_sets_us.size(), 3u);
  EXPECT_EQ(clock_->timer_sets_us[2], 33'333 - 500);
  // At most 1.5 ms early goes without waiting.
  clock_->Advance((33'333 + 500 - 1'400) * 1000);
  // The deadline was 33,833 us away after the last wait; advancing 32,433 leaves 1,400, under the
  // 1,500 that a wait needs.
  Next();
  EXPECT_EQ(clock_->timer_sets_us.size(), 3u);
}

TEST_F(MediaStreamTest, WithoutATimerOnlyLongWaitsSleep) {
  // Passing false gives a clock without a timer, so the waits show up in sleeps_us.
  Build(std::make_shared<FakeClock>(false));
  // The rate follows the format: 60 fps here.
  auto pd = Requesting(source_.get(), 1280, 720, 60);
  // Starting again sets the deadline to the current time, so the first request below does not
  // sleep.
  source_->Start(pd.get(), nullptr, nullptr);
  TakeEvents(stream_.get());
  Next();
  Next();
  ASSERT_EQ(clock_->sleeps_us.size(), 1u);
  EXPECT_EQ(clock_->sleeps_us[0], 16'666 - 3'000);
  // A sleep wakes 3 ms early, so the next request is 3 ms + one interval
  // early; 3.5 ms early is below the 4 ms a sleep needs.
  Next();
  // This request came 19,666 us early and slept for 16,666, again waking 3 ms before its deadline.
  EXPECT_EQ(clock_->sleeps_us.size(), 2u);
  clock_->Advance((16'666 + 3'000 - 3'500) * 1000);
  Next();
  EXPECT_EQ(clock_->sleeps_us.size(), 2u);
}

}  // namespace
}  // namespace vantorelix::winmf
