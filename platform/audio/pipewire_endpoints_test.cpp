/*
 * Checks the format mapping and the buffer sizing against tables, then lists, opens and drains
 * null sinks in a running PipeWire session. The table tests need no session; the others are
 * skipped or failed in SetUp() when none is usable. Live tests that need a sink create it under a
 * node name of their own, and the endpoints connect anew per call, so a listing shows sinks made
 * or dropped just before.
 */
#include "platform/audio/pipewire_endpoints.h"

#include <gtest/gtest.h>
#include <spa/param/audio/raw.h>

#include <algorithm>
#include <cstring>

#include "platform/audio/test_sink.h"

namespace platform::audio {
namespace {

using std::chrono::milliseconds;

TEST(SampleKindTest, FollowsTheSinkFormat) {
  struct Case {
    std::uint32_t spa;
    SampleKind kind;
  };
  const Case cases[] = {
      {SPA_AUDIO_FORMAT_F32_LE, SampleKind::Float32},
      {SPA_AUDIO_FORMAT_F32_BE, SampleKind::Float32},
      {SPA_AUDIO_FORMAT_F32P, SampleKind::Float32},
      {SPA_AUDIO_FORMAT_S16_LE, SampleKind::Int16},
      {SPA_AUDIO_FORMAT_S16P, SampleKind::Int16},
      {SPA_AUDIO_FORMAT_S32_LE, SampleKind::Other},
      {SPA_AUDIO_FORMAT_S24_LE, SampleKind::Other},
      {SPA_AUDIO_FORMAT_F64_LE, SampleKind::Other},
      {SPA_AUDIO_FORMAT_U8, SampleKind::Other},
      {SPA_AUDIO_FORMAT_UNKNOWN, SampleKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spa);
    EXPECT_EQ(sample_kind_of_spa_format(c.spa), c.kind);
  }
}

TEST(DeviceBufferTest, HoldsTwentyMillisecondsAndTwoPeriods) {
  struct Case {
    std::uint32_t quantum, rate, frames;
  };
  // A quantum of 0 leaves the time alone to decide: 20 ms at 44100 Hz is 882 frames. At 441 the
  // two bounds tie, 2 × 441 = 882. At 11025 Hz, 2 × 100 = 200 loses to 220.5, which becomes 221
  // because 220 frames would last less than 20 ms.
  const Case cases[] = {
      {256, 48000, 960},    // 20 ms is more than two 5.3 ms periods
      {1024, 48000, 2048},  // two 21 ms periods are more than 20 ms
      {480, 48000, 960},   {0, 44100, 882},
      {441, 44100, 882},   {100, 11025, 221},  // 220.5 frames round up
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantum);
    EXPECT_EQ(device_buffer_frames(milliseconds(20), c.quantum, c.rate),
              c.frames);
  }
}

class PipeWireEndpointsTest : public testing::Test {
 protected:
  // GTEST_SKIP() and FAIL() both return from SetUp(), and GoogleTest then leaves the test body
  // out, so bodies may assume a session.
  void SetUp() override {
    switch (test_session_state()) {
      case TestSession::Absent:
        GTEST_SKIP() << "no private PipeWire session (VX_PIPEWIRE_RUNNING "
                        "unset; scripts/services/pipewire.sh starts one)";
      case TestSession::Broken:
        FAIL() << "VX_PIPEWIRE_RUNNING=1 but the session does not answer";
      case TestSession::Running:
        break;
    }
  }
  // EXPECT_TRUE records a failure without ending the test, so callers must still check for null.
  std::unique_ptr<TestSink> make_sink(const std::string& name,
                                      const std::string& description) {
    auto sink = TestSink::create({name, description, 1, 48000});
    EXPECT_TRUE(sink.has_value());
    return sink ? std::move(*sink) : nullptr;
  }
  PipeWireEndpoints endpoints_;
};

TEST_F(PipeWireEndpointsTest, ListsSinksByNodeNameAndDescription) {
  auto a = make_sink("vx_pw_list_cable", "Studio Cable Input");
  auto b = make_sink("vx_pw_list_plain", "");
  ASSERT_TRUE(a && b);
  auto list = endpoints_.list_render_devices();
  ASSERT_TRUE(list.has_value());
  // The list is captured by reference, so the same lambda searches the new result after the
  // reassignment below.
  auto find = [&](const std::string& id) {
    return std::find_if(list->begin(), list->end(),
                        [&](const DeviceEntry& e) { return e.id == id; });
  };
  ASSERT_NE(find("vx_pw_list_cable"), list->end());
  EXPECT_EQ(find("vx_pw_list_cable")->name, "Studio Cable Input");
  ASSERT_NE(find("vx_pw_list_plain"), list->end());
  EXPECT_EQ(find("vx_pw_list_plain")->name, std::nullopt);

  // Dropping the sink waits for a round trip, so the session has handled the removal before the
  // next listing.
  a.reset();
  list = endpoints_.list_render_devices();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(find("vx_pw_list_cable"), list->end());
}

TEST_F(PipeWireEndpointsTest, UnknownSinkIsNotFound) {
  auto s = endpoints_.open("vx_pw_no_such_sink", milliseconds(20));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), AudioError::DeviceNotFound);
}

TEST_F(PipeWireEndpointsTest, StreamOnMonoSinkDrainsItsBuffer) {
  auto sink = make_sink("vx_pw_drain", "Studio Cable Input");
  ASSERT_TRUE(sink);
  auto s = endpoints_.open("vx_pw_drain", milliseconds(20));
  ASSERT_TRUE(s.has_value()) << to_text(s.error());
  RenderStream& stream = **s;
  const MixFormat f = stream.mix_format();
  EXPECT_EQ(f.kind, SampleKind::Float32);
  EXPECT_EQ(f.sample_rate, 48000u);
  EXPECT_EQ(f.channels, 1u);
  EXPECT_GE(stream.buffer_frames(), 960u);
  EXPECT_EQ(stream.padding().error(), AudioError::NotStarted);

  ASSERT_TRUE(stream.start().has_value());
  const std::uint32_t frames = stream.buffer_frames();
  std::uint8_t* buf = stream.get_buffer(frames);
  ASSERT_NE(buf, nullptr);
  // Zero bytes are silence in float samples. A mono frame of 4-byte floats makes block_align() 4,
  // so 960 frames take 3840 bytes.
  std::memset(buf, 0, std::size_t{frames} * f.block_align());
  stream.release_buffer(frames);
  EXPECT_EQ(stream.padding().value(), frames);
  EXPECT_EQ(stream.get_buffer(1), nullptr);  // full

  // The graph plays from the buffer and signals each period.
  bool drained = false;
  // At most 100 waits of 50 ms, about 5 s; a timed-out wait is just another try. Any drop in
  // padding counts as drained, the buffer need not run empty.
  for (int i = 0; i < 100 && !drained; ++i) {
    if (stream.wait(milliseconds(50)) == WaitResult::Failed) break;
    drained = stream.padding().value() < frames;
  }
  EXPECT_TRUE(drained);
  stream.stop();
}

}  // namespace
}  // namespace platform::audio
