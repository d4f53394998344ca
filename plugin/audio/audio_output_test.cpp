/*
 * Runs an AudioOutput against fake devices whose playback the test itself moves forward, and
 * compares the written audio with computed values. A typical test calls use() to build the devices
 * and the output, start() to open a stream, push() to queue 16-bit samples, and render() to let
 * the device play and collect what the render thread wrote. That order matters, since samples
 * pushed while no stream runs are dropped. The later tests cover starting, failing and stopping,
 * the choice of device and the recognition of virtual cables by name.
 */
#include "plugin/audio/audio_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "platform/audio/fake_endpoints.h"

namespace vx_texture {
namespace {

using platform::audio::FakeDevice;
using platform::audio::FakeEndpoints;
using platform::audio::MixFormat;
using platform::audio::SampleKind;
using std::chrono::milliseconds;

// Upper bound for a wait on the render thread; running into it fails the test.
constexpr milliseconds WAIT{5000};

// One channel of four-byte floats makes a frame exactly one float, which render() relies on when
// it turns bytes into samples.
FakeDevice::Config mono_float(std::uint32_t rate = 48000) {
  FakeDevice::Config c;
  c.format = MixFormat{SampleKind::Float32, rate, 1, 4};
  return c;
}

// One output on fake devices; render() lets the device consume frames and
// returns what the render thread wrote for them.
class AudioOutputTest : public testing::Test {
 protected:
  // Can be called again within a test to begin with fresh devices and an empty queue. The position
  // in configs is the index into devices_, and the shared pointers kept there let a test inspect a
  // device after its stream has ended.
  void use(std::vector<FakeDevice::Config> configs) {
    devices_.clear();
    for (auto& c : configs) {
      devices_.push_back(std::make_shared<FakeDevice>(std::move(c)));
    }
    output_ = std::make_unique<AudioOutput>(
        std::make_shared<FakeEndpoints>(devices_));
  }
  // Waits on the first device, so it suits tests whose stream opens there. A failed ASSERT leaves
  // this helper but not the test that called it.
  void start(const std::string& id = "fake-device") {
    ASSERT_TRUE(output_->Start(id, "Fake").has_value());
    ASSERT_TRUE(devices_[0]->wait_started(WAIT));
  }
  // PushSamples takes its length in bytes, two for each sample.
  void push(const std::vector<std::int16_t>& samples,
            std::uint32_t rate = 48000) {
    output_->PushSamples(samples.data(), samples.size() * 2, rate);
  }
  // Plays at most one device buffer at a time and waits until the render thread has replaced those
  // frames before playing more. With a buffer of 480 frames, a request for 1500 would go as 480,
  // 480, 480 and 60.
  std::vector<std::uint8_t> render_bytes(std::uint32_t frames,
                                         std::size_t device = 0) {
    FakeDevice& d = *devices_[device];
    const std::uint32_t block = d.config().format.block_align();
    std::size_t have = d.written().size();
    // Bytes written before this call are left out of the result.
    const std::size_t from = have;
    while (frames > 0) {
      const std::uint32_t n = std::min(frames, d.config().buffer_frames);
      d.consume(n);
      have += std::size_t{n} * block;
      EXPECT_TRUE(d.wait_written(have, WAIT));
      frames -= n;
    }
    auto all = d.written();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
  std::vector<float> render(std::uint32_t frames) {
    auto bytes = render_bytes(frames);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
  // Polls up to 500 times at 10 ms, about five seconds, because a failing render thread ends on
  // its own some time after Start().
  bool wait_stopped() {
    for (int i = 0; i < 500 && output_->is_running(); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return !output_->is_running();
  }

  // Declared before output_, so the output is destroyed first, while the fixture still holds the
  // devices.
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::unique_ptr<AudioOutput> output_;
};

// Each value gives its own position in the stream, so the first sample played tells how many were
// dropped before it.
std::vector<std::int16_t> ramp(int from, int count) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(from + i);
  return v;
}

TEST_F(AudioOutputTest, FifoDropsTheOldestSamples) {
  struct Case {
    const char* name;
    int first, second;  // sizes of two pushes
    std::size_t kept;
    int first_sample;  // value of the oldest sample kept
  };
  // The queue limit here is 4800 samples: 4000 + 960 = 4960 goes over by 160, so sample 160
  // becomes the oldest. A single push above the limit replaces what was queued and is kept whole,
  // which is why 6000 can remain.
  const Case cases[] = {
      {"960 onto 4000 drops 160", 4000, 960, 4800, 160},
      {"6000 at once keeps all", 0, 6000, 6000, 0},
      {"6000 onto 4000 empties first", 4000, 6000, 6000, 4000},
      {"exactly full", 3840, 960, 4800, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use({mono_float()});
    start();
    push(ramp(0, c.first));
    push(ramp(c.first, c.second));
    // Checked before render(), which takes samples out of the queue.
    EXPECT_EQ(output_->queued_samples(), c.kept);
    const auto out = render(2);
    EXPECT_FLOAT_EQ(out[0], c.first_sample / 32768.0f);
    EXPECT_FLOAT_EQ(out[1], (c.first_sample + 1) / 32768.0f);
    output_->Stop();
    EXPECT_EQ(output_->queued_samples(), 0u);
  }
}

// 44100 / 48000 = 0.91875 input samples pass per output frame. The 1500 frames read up to position
// 1377, past the first 1000 samples, so the second push with its refused rate is covered too.
TEST_F(AudioOutputTest, ResamplesFrom44100AndKeepsRateOnInvalidOne) {
  use({mono_float(48000)});
  start();
  // A ramp makes each output the input position it was read at.
  std::vector<std::int16_t> r(2000);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = std::int16_t(10 * i);
  push({r.begin(), r.begin() + 1000}, 44100);
  push({r.begin() + 1000, r.end()}, 7999);  // kept: 44100
  const auto out = render(1500);
  // Output 8 is read at position 7.35, between the samples 70 and 80, and has to be 73.5 / 32768.
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NEAR(out[i], 10.0 * (double(i) * 0.91875) / 32768.0, 1e-6);
  }
}

// After the last sample the output shrinks by the factor 0.92 per frame instead of dropping to
// zero at once: 0.5, then 0.46, then 0.4232. After 57 such steps it is about 0.004, below the
// final bound.
TEST_F(AudioOutputTest, FadesOutWhenTheFifoRunsDry) {
  use({mono_float()});
  start();
  push({16384, 16384, 16384});
  const auto out = render(60);
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  for (std::size_t i = 3; i < out.size(); ++i) {
    EXPECT_NEAR(out[i], 0.5 * std::pow(0.92, double(i - 2)), 1e-6);
  }
  EXPECT_LT(out.back(), 0.01f);
}

// Muting drops the queued samples but fades from the last value played, so the first muted frame
// is 0.46 and not 0. After unmuting, the count of 10 shows that nothing pushed during the mute was
// kept.
TEST_F(AudioOutputTest, PrivacyEmptiesTheFifoAndIgnoresPushes) {
  use({mono_float()});
  start();
  push(std::vector<std::int16_t>(1000, 16384));
  EXPECT_FLOAT_EQ(render(1)[0], 0.5f);
  output_->SetPrivacyMute(true);
  EXPECT_EQ(output_->queued_samples(), 0u);
  push(std::vector<std::int16_t>(1000, 16384));
  EXPECT_EQ(output_->queued_samples(), 0u);
  const auto out = render(5);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_NEAR(out[i], 0.5 * std::pow(0.92, double(i + 1)), 1e-6);
  }
  output_->SetPrivacyMute(false);
  push(std::vector<std::int16_t>(10, 16384));
  EXPECT_EQ(output_->queued_samples(), 10u);
}

TEST_F(AudioOutputTest, WritesEachSampleKindToEveryChannel) {
  const std::vector<std::int16_t> in = {-32768, 16384, -16384, 0, 32767};
  struct Case {
    const char* name;
    MixFormat format;
    std::vector<std::uint8_t> expected;  // one frame per input sample
  };
  auto floats = [&] {
    std::vector<std::uint8_t> b;
    for (std::int16_t s : in) {
      const float f = s / 32768.0f;
      for (int c = 0; c < 2; ++c) {
        b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(&f),
                 reinterpret_cast<const std::uint8_t*>(&f) + 4);
      }
    }
    return b;
  };
  // For example 16384 becomes 0.5, and 0.5 × 32767 = 16383.5 is cut to 16383. Likewise 32767 ends
  // up as 32766.
  auto int16s = [] {
    // clamped to -1..1, times 32767, truncated toward zero
    const std::int16_t v[] = {-32767, 16383, -16383, 0, 32766};
    std::vector<std::uint8_t> b;
    for (std::int16_t s : v) {
      for (int c = 0; c < 2; ++c) {
        b.insert(b.end(), reinterpret_cast<const std::uint8_t*>(&s),
                 reinterpret_cast<const std::uint8_t*>(&s) + 2);
      }
    }
    return b;
  };
  // Both channels carry the same value. The last case expects 8 zero bytes per input sample, two
  // channels of four bytes: the frames are still written, but silent.
  const Case cases[] = {
      {"float", {SampleKind::Float32, 48000, 2, 4}, floats()},
      {"16-bit", {SampleKind::Int16, 48000, 2, 2}, int16s()},
      {"32-bit integer: silence",
       {SampleKind::Other, 48000, 2, 4},
       std::vector<std::uint8_t>(in.size() * 8, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice::Config config;
    config.format = c.format;
    use({config});
    start();
    push(in);
    EXPECT_EQ(render_bytes(std::uint32_t(in.size())), c.expected);
    output_->Stop();
  }
}

TEST_F(AudioOutputTest, PhaseLeftOverFromADryFifoDoesNotExtrapolate) {
  use({mono_float(16000)});  // 48 kHz in: three input samples per frame
  start();
  push({0});
  EXPECT_EQ(render(1)[0], 0.0f);  // the phase is left at 2
  push({-32768, 32767});
  // Interpolating at phase 2 would give about -1 + 2 × 2 = 3, far out of range. The expected value
  // is the newer sample itself.
  const float v = render(1)[0];
  EXPECT_FLOAT_EQ(v, 32767 / 32768.0f);  // not -1 + 2 × (b - a)
}

TEST_F(AudioOutputTest, FloatOutputStaysInRangeForAnyPushPattern) {
  // The seed goes into the trace, so a failing random run can be repeated.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  // These pairs advance 3, 24, 0.91875 and 1/6 input samples per frame, covering large skips as
  // well as repeated reads between two samples.
  for (const auto& [source, mix] : {std::pair{48000u, 16000u},
                                    {192000u, 8000u},
                                    {44100u, 48000u},
                                    {8000u, 48000u}}) {
    SCOPED_TRACE(source);
    use({mono_float(mix)});
    start();
    for (int round = 0; round < 40; ++round) {
      // Chunks hold 0 to 6 full-scale samples and 1 to 5 frames are played, so the queue often
      // runs dry. At 24 samples per frame a whole chunk is less than one step.
      std::vector<std::int16_t> chunk(rng() % 7);
      for (auto& s : chunk) s = rng() % 2 ? 32767 : -32768;
      push(chunk, source);
      for (float f : render(1 + rng() % 5)) {
        ASSERT_GE(f, -1.0f);
        ASSERT_LE(f, 1.0f);
      }
    }
    output_->Stop();
  }
}

TEST_F(AudioOutputTest, ThreadThatCannotStartLeavesTheOutputStopped) {
  use({mono_float()});
  // The second argument replaces the launch of the thread and reports an error without running
  // anything. Start() has to pass that error on and leave the output stopped.
  output_ = std::make_unique<AudioOutput>(
      std::make_shared<FakeEndpoints>(devices_),
      [](std::thread&, std::function<void()>) {
        return std::make_error_code(std::errc::resource_unavailable_try_again);
      });
  auto r = output_->Start("fake-device", "Fake");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_FALSE(output_->is_running());
  push(std::vector<std::int16_t>(100, 1));
  EXPECT_EQ(output_->queued_samples(), 0u);
}

// The device is opened on the render thread, so Start() still succeeds. The failure shows
// afterwards, when is_running() turns false.
TEST_F(AudioOutputTest, DeviceThatCannotOpenEndsTheThreadAndPushes) {
  auto config = mono_float();
  config.fail_open = true;
  use({config});
  auto r = output_->Start("fake-device", "Fake");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Audio output active -> Fake");  // the reply does not wait
  ASSERT_TRUE(wait_stopped());
  push(std::vector<std::int16_t>(100, 1));
  EXPECT_EQ(output_->queued_samples(), 0u);
}

TEST_F(AudioOutputTest, PaddingFailureEndsTheThread) {
  auto config = mono_float();
  config.fail_padding = true;
  use({config});
  start();
  EXPECT_TRUE(wait_stopped());
  // Checked right after the output reports that it stopped, so the device has to be closed before
  // is_running() turns false.
  EXPECT_FALSE(devices_[0]->is_open());
}

// An unknown id opens the first device, and the reply names the default output instead of the id
// asked for. A second Start() while running moves to the new device and closes the old one.
TEST_F(AudioOutputTest, DeviceThatIsGoneFallsBackToTheDefault) {
  auto other = mono_float();
  other.id = "second";
  use({mono_float(), other});
  auto r = output_->Start("vanished", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Audio output active -> Windows Default Audio Output");
  ASSERT_TRUE(devices_[0]->wait_started(WAIT));
  EXPECT_EQ(devices_[1]->opens(), 0);

  ASSERT_TRUE(output_->Start("second", "Second").has_value());
  ASSERT_TRUE(devices_[1]->wait_started(WAIT));
  EXPECT_FALSE(devices_[0]->is_open());  // the first stream was stopped
  output_->Stop();
  EXPECT_FALSE(output_->is_running());
  EXPECT_FALSE(devices_[1]->is_open());
}

TEST(VirtualCableNameTest, MatchesTheFiveMarkersInAnyAsciiCase) {
  struct Case {
    const char* name;
    bool cable;
  };
  // The word cable alone does not match: "Cable Output" lacks the second word of the marker and
  // "cableinput" lacks the space.
  const Case cases[] = {
      {"CABLE Input (VB-Audio Virtual Cable)", true},
      {"Studio Cable Input", true},
      {"VB-AUDIO Point", true},
      {"VoiceMeeter Aux Input", true},
      {"Virtual Audio Device", true},
      {"Vantorelix Mic", true},
      {"Speakers (Realtek High Definition Audio)", false},
      {"Cable Output", false},
      {"cableinput", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsVirtualCableName(c.name), c.cable);
  }
}

// A device without a name gets a general label and does not count as a cable. Auto start has to
// pass over the first two entries and open the third.
TEST_F(AudioOutputTest, ListsDevicesAndAutoStartsOnTheFirstCable) {
  auto speakers = mono_float();
  speakers.id = "speakers";
  speakers.name = "Speakers";
  auto unnamed = mono_float();
  unnamed.id = "unnamed";
  unnamed.name = std::nullopt;
  auto cable = mono_float();
  cable.id = "cable";
  cable.name = "CABLE Input (VB-Audio Virtual Cable)";
  use({speakers, unnamed, cable});
  const auto list = EnumerateRenderDevices(output_->endpoints());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "Windows Audio Output");
  EXPECT_FALSE(list[0].is_virtual_cable || list[1].is_virtual_cable);
  EXPECT_TRUE(list[2].is_virtual_cable);

  auto r = AutoStartOnVirtualCable(*output_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Audio output active -> CABLE Input (VB-Audio Virtual Cable)");
  EXPECT_TRUE(devices_[2]->wait_started(WAIT));
  EXPECT_EQ(devices_[0]->opens(), 0);
}

// Finding no cable is not an error: the call succeeds without opening a device.
TEST_F(AudioOutputTest, NoCableNoAutoStart) {
  use({mono_float()});
  auto r = AutoStartOnVirtualCable(*output_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "");
  EXPECT_FALSE(output_->is_running());
  EXPECT_EQ(devices_[0]->opens(), 0);
}

}  // namespace
}  // namespace vx_texture
