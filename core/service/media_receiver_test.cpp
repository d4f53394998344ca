#include "core/service/media_receiver.h"

#include <initializer_list>
#include <mutex>

#include <gtest/gtest.h>

#include "core/service/control_stream.h"
#include "core/service/frame_io.h"
#include "core/service/test_core.h"
#include "core/wire/fragmenter.h"

namespace core::service {
namespace {

using namespace std::chrono_literals;
using Clock = MediaReceiver::Clock;
using wire::ControlMessage;

TEST(RateController, GrantsOncePerInterval) {
  RateController rc(250);
  struct Step {
    std::uint64_t now;
    bool allowed;
  };
  const Step steps[] = {{1000, true}, {1100, false}, {1249, false},
                        {1250, true}, {900, false},  {1600, true}};
  for (const auto& s : steps) EXPECT_EQ(rc.allow(s.now), s.allowed) << s.now;
  EXPECT_EQ(rc.last_event_ms(), 1600u);
}

// What the frame callbacks of frame_io() were given.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> slot_video;
  int single_video = 0;
  int audio = 0;
};
Seen* seen = nullptr;

void on_slot(std::uint8_t slot, const std::uint8_t* d, std::size_t n,
             std::uint8_t, std::uint8_t, std::uint64_t, void*) {
  std::lock_guard l(seen->mu);
  seen->slot_video.emplace_back(slot, std::vector<std::uint8_t>(d, d + n));
}
void on_single(const std::uint8_t*, std::size_t, std::uint8_t, std::uint8_t,
               std::uint64_t, void*) {
  std::lock_guard l(seen->mu);
  ++seen->single_video;
}
void on_audio(const std::int16_t*, std::size_t, std::uint8_t, std::uint32_t,
              std::uint8_t, std::uint64_t, void*) {
  std::lock_guard l(seen->mu);
  ++seen->audio;
}

class MediaReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = &seen_;
    frame_io().register_slot_video_frame_callback(&on_slot, nullptr);
    frame_io().register_video_frame_callback(&on_single, nullptr);
    frame_io().register_audio_frame_callback(&on_audio, nullptr);
  }
  void TearDown() override {
    frame_io().register_slot_video_frame_callback(nullptr, nullptr);
    frame_io().register_video_frame_callback(nullptr, nullptr);
    frame_io().register_audio_frame_callback(nullptr, nullptr);
    seen = nullptr;
  }

  // Seats a record at `slot` carrying `seq`.
  void seat(std::uint8_t slot, std::uint64_t seq) {
    ConnectedDevice d;
    d.slot = slot;
    d.connection_seq = seq;
    (*core_->connected_devices.write())->insert_or_assign(slot, std::move(d));
  }
  ConnectedDevice record(std::uint8_t slot) {
    auto devices = core_->connected_devices.read();
    const ConnectedDevice& d = (*devices)->at(slot);
    ConnectedDevice copy;
    copy.fps = d.fps;
    copy.bitrate_kbps = d.bitrate_kbps;
    copy.video_frames_received = d.video_frames_received;
    copy.audio_level = d.audio_level;
    copy.rtt_ms = d.rtt_ms;
    return copy;
  }
  MediaReceiver make(std::uint8_t slot, std::uint64_t seq = 7) {
    seat(slot, seq);
    return MediaReceiver(core_, outbound_, slot, seq, t0_);
  }
  static void feed(MediaReceiver& r, bool audio, std::uint16_t seq,
                   std::vector<std::uint8_t> frame, Clock::time_point at,
                   std::uint8_t codec = 1, bool key = false,
                   std::uint8_t stream_id = 0, std::size_t only = 255) {
    auto datagrams = wire::fragment_frame(audio, stream_id, seq, codec,
                                          key ? 1 : 0, 1, frame, 0.0f);
    ASSERT_TRUE(datagrams);
    for (std::size_t i = 0; i < datagrams->size() && i < only; ++i)
      r.handle_datagram(*(*datagrams)[i], at, 4ms);
  }
  // Half a frame: it stays pending until a newer frame gives it up.
  static void feed_part(MediaReceiver& r, bool audio, std::uint16_t seq,
                        Clock::time_point at) {
    feed(r, audio, seq, std::vector<std::uint8_t>(2500, 3), at,
         audio ? 17 : 1, false, audio ? 1 : 0, 1);
  }
  void set_session(const std::string& layout, std::uint8_t active,
                   std::uint8_t secondary, bool privacy = false,
                   std::optional<std::uint8_t> audio_source = std::nullopt) {
    auto s = core_->session.write();
    (*s)->layout_mode = layout;
    (*s)->active_camera_slot = active;
    (*s)->secondary_camera_slot = secondary;
    (*s)->privacy_shutter = privacy;
    (*s)->audio_source_slot = audio_source;
  }
  std::vector<std::uint8_t> keyframe_seqs() {
    std::vector<std::uint8_t> out;
    while (auto m = outbound_rx_.try_recv()) {
      auto* k = std::get_if<ControlMessage::KeyframeRequest>(&m->value);
      EXPECT_TRUE(k);
      if (k) out.push_back(static_cast<std::uint8_t>(k->frame_seq));
    }
    return out;
  }

  std::shared_ptr<CoreState> core_ = testing::make_private_core();
  std::pair<OutboundSender, OutboundReceiver> queue_ = make_outbound_queue();
  OutboundSender& outbound_ = queue_.first;
  OutboundReceiver& outbound_rx_ = queue_.second;
  Clock::time_point t0_ = Clock::now();
  Seen seen_;
};

TEST_F(MediaReceiverTest, FirstThreeFramesShow30ThenTheWindowDecides) {
  auto r = make(0);
  const std::vector<std::uint8_t> frame(1000, 0x11);
  for (std::uint16_t i = 0; i < 3; ++i) feed(r, false, i, frame, t0_ + i * 10ms);
  EXPECT_EQ(record(0).fps, 30.0f);
  EXPECT_EQ(record(0).bitrate_kbps, 0u);
  EXPECT_EQ(record(0).video_frames_received, 3u);
  // Until the window is a second old nothing is written.
  feed(r, false, 3, frame, t0_ + 999ms);
  EXPECT_EQ(record(0).video_frames_received, 3u);
  feed(r, false, 4, frame, t0_ + 1000ms);
  EXPECT_FLOAT_EQ(record(0).fps, 5.0f);
  EXPECT_EQ(record(0).bitrate_kbps, 40u);  // 5000 bytes in one second
  EXPECT_EQ(record(0).video_frames_received, 5u);
  EXPECT_FLOAT_EQ(record(0).rtt_ms, 4.0f);
}

TEST_F(MediaReceiverTest, AnotherConnectionsRecordIsLeftAlone) {
  auto r = make(1, 7);
  seat(1, 8);  // the same phone reconnected
  feed(r, false, 0, std::vector<std::uint8_t>(100, 1), t0_);
  EXPECT_EQ(record(1).video_frames_received, 0u);
  EXPECT_EQ(r.counters().video_frames, 1u);
}

TEST_F(MediaReceiverTest, LossAsksForKeyFramesThrottled) {
  auto r = make(0);
  const std::vector<std::uint8_t> f(300, 2);
  feed(r, false, 0, f, t0_);
  feed_part(r, false, 1, t0_);
  feed(r, false, 2, f, t0_ + 10ms);   // 1 lost
  feed_part(r, false, 3, t0_ + 100ms);
  feed(r, false, 4, f, t0_ + 110ms);  // 3 lost, 100 ms later: throttled
  feed_part(r, false, 5, t0_ + 260ms);
  feed(r, false, 6, f, t0_ + 270ms);  // 5 lost, 260 ms after the request
  EXPECT_EQ(keyframe_seqs(), (std::vector<std::uint8_t>{1, 5}));
  EXPECT_EQ(r.counters().frames_lost, 3u);
  // Audio losses never ask.
  feed(r, true, 0, f, t0_ + 600ms, 17, false, 1);
  feed_part(r, true, 1, t0_ + 600ms);
  feed(r, true, 3, f, t0_ + 610ms, 17, false, 1);
  EXPECT_TRUE(keyframe_seqs().empty());
}

// Frames of which nothing arrived count as lost once a later frame shows the
// gap, and ask for a key frame under the same throttle.
TEST_F(MediaReceiverTest, FramesThatNeverArriveAskForKeyFrames) {
  auto r = make(0);
  const std::vector<std::uint8_t> f(300, 2);
  feed(r, false, 0, f, t0_);
  feed(r, false, 2, f, t0_ + 10ms);  // 1 never came
  EXPECT_EQ(keyframe_seqs(), (std::vector<std::uint8_t>{1}));
  feed(r, false, 5, f, t0_ + 100ms);  // 3 and 4: throttled
  EXPECT_TRUE(keyframe_seqs().empty());
  feed(r, false, 8, f, t0_ + 260ms);  // 6 and 7, 250 ms after the request
  EXPECT_EQ(keyframe_seqs(), (std::vector<std::uint8_t>{6}));
  EXPECT_EQ(r.counters().frames_lost, 5u);
  EXPECT_EQ(r.counters().video_frames, 4u);
  // A late frame of the gap is stale: not shown, not counted again.
  feed(r, false, 7, f, t0_ + 600ms);
  EXPECT_EQ(r.counters().video_frames, 4u);
  EXPECT_EQ(r.counters().frames_lost, 5u);
  EXPECT_TRUE(keyframe_seqs().empty());
}

TEST_F(MediaReceiverTest, LayoutDecidesWhichSlotsAreDispatched) {
  struct Case {
    std::string layout;
    std::uint8_t active;
    std::uint8_t secondary;
    bool privacy;
    std::vector<std::uint8_t> dispatched;  // of slots 0, 1, 2
    int single;                            // frames on the single stream
  };
  const Case cases[] = {
      {"grid", 1, 0, false, {0, 1, 2}, 1},
      {"pip", 0, 2, false, {0, 2}, 1},
      {"split", 2, 1, false, {1, 2}, 1},
      {"single", 1, 0, false, {1}, 1},
      {"GRID", 1, 0, false, {1}, 1},
      {"grid", 1, 0, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout + (c.privacy ? " privacy" : ""));
    {
      std::lock_guard l(seen_.mu);
      seen_.slot_video.clear();
      seen_.single_video = 0;
    }
    set_session(c.layout, c.active, c.secondary, c.privacy);
    for (std::uint8_t slot = 0; slot < 3; ++slot) {
      auto r = make(slot);
      feed(r, false, 0, std::vector<std::uint8_t>(50, slot), t0_);
      EXPECT_EQ(r.counters().video_frames, 1u);
    }
    std::lock_guard l(seen_.mu);
    std::vector<std::uint8_t> slots;
    for (const auto& [slot, bytes] : seen_.slot_video) slots.push_back(slot);
    EXPECT_EQ(slots, c.dispatched);
    EXPECT_EQ(seen_.single_video, c.single);
  }
}

// Annex-B bytes of `units`, each behind a 4-byte start code.
std::vector<std::uint8_t> annex_b(
    std::initializer_list<std::vector<std::uint8_t>> units) {
  std::vector<std::uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// A phone whose encoder hands out its parameter sets once, in its first
// key frame, while its slot is not shown: once the layout turns to it, its
// next key frame reaches the callback behind the sets, so a decoder that
// starts there can decode it. A key frame that carries its own sets, a
// frame that is not a key frame and one not in Annex-B form go as they are.
TEST_F(MediaReceiverTest, ParameterSetsGoInFrontOfAnnexBKeyFramesThatLackThem) {
  struct Case {
    const char* name;
    std::uint8_t codec;
    std::vector<std::vector<std::uint8_t>> sets;  // in their order
    std::vector<std::uint8_t> key;                // the key frame's unit
    std::vector<std::uint8_t> delta;
  };
  const Case cases[] = {
      {"H.264", 1, {{0x67, 0x42, 0x00, 0x1f}, {0x68, 0xce, 0x38, 0x80}},
       {0x65, 0x88, 0x84, 0x00}, {0x41, 0x9a, 0x02}},
      {"HEVC", 2,
       {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}},
       {0x26, 0x01, 0xaf, 0x10}, {0x02, 0x01, 0xd0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(seen_.mu);
      seen_.slot_video.clear();
    }
    set_session("single", 1, 0);
    auto r = make(0);
    std::vector<std::uint8_t> first;
    for (const auto& set : c.sets) {
      const auto one = annex_b({set});
      first.insert(first.end(), one.begin(), one.end());
    }
    const auto key = annex_b({c.key});
    first.insert(first.end(), key.begin(), key.end());
    feed(r, false, 0, first, t0_, c.codec, true);  // slot 1 is shown
    feed(r, false, 1, annex_b({c.delta}), t0_, c.codec);

    set_session("single", 0, 1);
    feed(r, false, 2, annex_b({c.delta}), t0_, c.codec);
    feed(r, false, 3, key, t0_, c.codec, true);
    feed(r, false, 4, first, t0_, c.codec, true);
    feed(r, false, 5, c.key, t0_, c.codec, true);  // no start code

    std::lock_guard l(seen_.mu);
    ASSERT_EQ(seen_.slot_video.size(), 4u);
    EXPECT_EQ(seen_.slot_video[0].second, annex_b({c.delta}));
    EXPECT_EQ(seen_.slot_video[1].second, first);
    EXPECT_EQ(seen_.slot_video[2].second, first);
    EXPECT_EQ(seen_.slot_video[3].second, c.key);
  }
}

// The sets go in front only once all that the codec needs are known.
TEST_F(MediaReceiverTest, KeyFramesStayAsTheyAreUntilEverySetIsKnown) {
  auto r = make(0);
  const std::vector<std::uint8_t> sps = {0x67, 0x42, 0x00, 0x1f};
  const auto key = annex_b({{0x65, 0x88, 0x84, 0x00}});
  feed(r, false, 0, key, t0_, 1, true);
  feed(r, false, 1, annex_b({sps}), t0_, 1, false);
  feed(r, false, 2, key, t0_, 1, true);
  std::lock_guard l(seen_.mu);
  ASSERT_EQ(seen_.slot_video.size(), 3u);
  EXPECT_EQ(seen_.slot_video[0].second, key);
  EXPECT_EQ(seen_.slot_video[2].second, key);
}

std::vector<std::uint8_t> pcm(std::int16_t amplitude, std::size_t samples) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::int16_t v = i % 2 ? amplitude : static_cast<std::int16_t>(-amplitude);
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
  }
  return out;
}

TEST_F(MediaReceiverTest, AudioLevelSourceAndPrivacy) {
  set_session("single", 0, 1);
  auto r = make(0);
  // Loud frames: the level rises at once; every fifth is written.
  for (std::uint16_t i = 0; i < 5; ++i) feed(r, true, i, pcm(8000, 480), t0_, 17);
  const std::uint32_t loud = r.counters().smoothed_level;
  EXPECT_GT(loud, 600u);
  EXPECT_FLOAT_EQ(record(0).audio_level, static_cast<float>(loud) / 1000.0f);
  // A one-byte frame has level 0: the level falls by 30 %.
  feed(r, true, 5, {0x01}, t0_, 17);
  EXPECT_EQ(r.counters().smoothed_level, 7 * loud / 10);
  // Another codec is dispatched and leaves the level; stream id 0 still
  // counts as audio.
  feed(r, true, 6, pcm(30000, 10), t0_, 16, false, 0);
  EXPECT_EQ(r.counters().smoothed_level, 7 * loud / 10);
  EXPECT_EQ(r.counters().audio_frames, 7u);
  {
    std::lock_guard l(seen_.mu);
    EXPECT_EQ(seen_.audio, 7);
  }
  // Privacy drops before the level; another audio source silences slot 0.
  set_session("single", 0, 1, true);
  feed(r, true, 7, pcm(30000, 480), t0_, 17);
  EXPECT_EQ(r.counters().smoothed_level, 7 * loud / 10);
  set_session("single", 0, 1, false, 3);
  feed(r, true, 8, pcm(100, 480), t0_, 17);
  std::lock_guard l(seen_.mu);
  EXPECT_EQ(seen_.audio, 7);
  EXPECT_EQ(r.counters().audio_frames, 9u);
}

TEST_F(MediaReceiverTest, DatagramsThatDoNotParseAreDropped) {
  auto r = make(0);
  const std::vector<std::vector<std::uint8_t>> junk = {
      {}, {1, 2, 3}, std::vector<std::uint8_t>(16, 0xff),
      std::vector<std::uint8_t>(1200, 0)};
  for (const auto& j : junk) r.handle_datagram(j, t0_, 1ms);
  EXPECT_EQ(r.counters().video_frames + r.counters().audio_frames, 0u);
  std::lock_guard l(seen_.mu);
  EXPECT_TRUE(seen_.slot_video.empty());
}

}  // namespace
}  // namespace core::service
