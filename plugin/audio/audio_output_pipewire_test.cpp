// The audio output on a real PipeWire session: the phone's samples go to a
// null sink and come back from its monitor.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <optional>
#include <thread>

#include "platform/audio/pipewire_endpoints.h"
#include "platform/audio/test_sink.h"
#include "platform/audio/thread_priority.h"
#include "plugin/audio/audio_output.h"
#include "tests/e2e/own_pipewire_session.h"

namespace vx_texture {
namespace {

using platform::audio::MonitorRecorder;
using platform::audio::PipeWireEndpoints;
using platform::audio::TestSink;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t CHUNK = RATE / 100;  // 10 ms, as the phone sends
constexpr milliseconds LINK_WAIT{5000};

// 0.4 s of a 440 Hz tone, then 0.4 s of a chirp from 200 Hz to 4 kHz, both
// at half scale; the tone starts at its peak so its first sample marks it.
std::vector<std::int16_t> tone_and_chirp() {
  std::vector<std::int16_t> out;
  const double n = 0.4 * RATE;
  for (int i = 0; i < int(n); ++i) {
    out.push_back(std::int16_t(
        16384 * std::cos(2 * std::numbers::pi * 440 * i / double(RATE))));
  }
  for (int i = 0; i < int(n); ++i) {
    const double t = i / double(RATE);
    const double k = (4000.0 - 200.0) / 0.4;
    out.push_back(std::int16_t(
        16384 * std::cos(2 * std::numbers::pi * (200 * t + k * t * t / 2))));
  }
  return out;
}

// Pushes `samples` in 10 ms chunks on the wall clock, keeping about 50 ms
// queued so a late wake-up does not starve the device.
void push_paced(AudioOutput& out, const std::vector<std::int16_t>& samples) {
  platform::audio::raise_to_time_critical();
  const std::size_t lead = 5 * CHUNK;
  std::size_t at = std::min(lead, samples.size());
  out.PushSamples(samples.data(), at * 2, RATE);
  const auto t0 = Clock::now();
  for (int k = 1; at < samples.size(); ++k) {
    std::this_thread::sleep_until(t0 + milliseconds(10 * k));
    const std::size_t n = std::min(CHUNK, samples.size() - at);
    out.PushSamples(samples.data() + at, n * 2, RATE);
    at += n;
  }
}

struct Match {
  bool found = false;
  std::size_t mismatches = 0;
  double worst = 0;
};

// Finds the signal's first sample in the recording by content (the first
// sample above a quarter scale) and compares every sample after it, at
// `gain`; without one at the gain of that first sample (a sink of more
// channels than the stream mixes it with a gain of its own).
Match match_after_alignment(const std::vector<float>& recorded,
                            const std::vector<std::int16_t>& sent,
                            std::optional<double> gain = 1.0) {
  Match m;
  auto start = std::find_if(recorded.begin(), recorded.end(),
                            [](float v) { return std::fabs(v) > 0.25f; });
  if (start == recorded.end()) return m;
  const auto at = std::size_t(start - recorded.begin());
  if (recorded.size() - at < sent.size()) return m;
  m.found = true;
  const double g = gain.value_or(recorded[at] / (sent[0] / 32768.0));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const double d = std::fabs(recorded[at + i] - g * sent[i] / 32768.0);
    m.worst = std::max(m.worst, d);
    if (d > 1e-4) ++m.mismatches;
  }
  return m;
}

class AudioOutputPipeWireTest : public testing::Test {
 protected:
  void SetUp() override {
    switch (platform::audio::test_session_state()) {
      case platform::audio::TestSession::Absent:
        GTEST_SKIP() << "no private PipeWire session (VX_PIPEWIRE_RUNNING "
                        "unset; scripts/services/pipewire.sh starts one)";
      case platform::audio::TestSession::Broken:
        FAIL() << "VX_PIPEWIRE_RUNNING=1 but the session does not answer";
      case platform::audio::TestSession::Running:
        break;
    }
    char tmpl[] = "/tmp/vx-audio-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override {
    output_.reset();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::unique_ptr<TestSink> cable(
      const std::string& name,
      const std::string& description = "Studio Cable Input") {
    auto sink = TestSink::create({name, description, 1, RATE});
    EXPECT_TRUE(sink.has_value());
    return sink ? std::move(*sink) : nullptr;
  }
  // Plays the tone and chirp through the output and records `monitor`,
  // matching at `gain` (see match_after_alignment); a busy machine may drop
  // a period (late audio is dropped, not played late), so up to five tries.
  Match play_and_record(const std::string& monitor,
                        std::optional<double> gain = 1.0) {
    const auto sent = tone_and_chirp();
    Match m;
    for (int attempt = 0; attempt < 5 && !(m.found && m.mismatches == 0);
         ++attempt) {
      MonitorRecorder rec;
      if (!rec.start(monitor, RATE, folder_, LINK_WAIT)) {
        ADD_FAILURE() << "pw-record did not start on " << monitor;
        return m;
      }
      // Half a second to link: what is queued before the stream plays is
      // dropped as stale.
      std::vector<std::int16_t> signal(RATE / 2, 0);
      signal.insert(signal.end(), sent.begin(), sent.end());
      signal.resize(signal.size() + RATE / 5, 0);
      push_paced(*output_, signal);
      std::this_thread::sleep_for(milliseconds(200));
      m = match_after_alignment(rec.stop(), sent, gain);
    }
    return m;
  }

  std::shared_ptr<PipeWireEndpoints> endpoints_ =
      std::make_shared<PipeWireEndpoints>();
  std::unique_ptr<AudioOutput> output_ =
      std::make_unique<AudioOutput>(endpoints_);
  std::string folder_;
};

TEST_F(AudioOutputPipeWireTest, ListsSinksWithTheirCableFlag) {
  auto a = cable("vx_ao_list_cable");
  auto b = cable("vx_ao_list_speakers", "Test Speakers");
  auto c = cable("vx_ao_list_unnamed", "");
  ASSERT_TRUE(a && b && c);
  const auto list = EnumerateRenderDevices(*endpoints_);
  auto find = [&](const std::string& id) -> const RenderDeviceInfo* {
    for (const auto& d : list) {
      if (d.id == id) return &d;
    }
    return nullptr;
  };
  ASSERT_TRUE(find("vx_ao_list_cable") && find("vx_ao_list_speakers") &&
              find("vx_ao_list_unnamed"));
  EXPECT_EQ(find("vx_ao_list_cable")->name, "Studio Cable Input");
  EXPECT_TRUE(find("vx_ao_list_cable")->is_virtual_cable);
  EXPECT_FALSE(find("vx_ao_list_speakers")->is_virtual_cable);
  EXPECT_EQ(find("vx_ao_list_unnamed")->name, "Windows Audio Output");
}

TEST_F(AudioOutputPipeWireTest, AutoStartPlaysOnTheFirstCable) {
  auto sink = cable("vx_ao_auto_cable");
  ASSERT_TRUE(sink);
  const auto list = EnumerateRenderDevices(*endpoints_);
  const auto first = std::find_if(list.begin(), list.end(),
                                  [](auto& d) { return d.is_virtual_cable; });
  ASSERT_NE(first, list.end());
  auto r = AutoStartOnVirtualCable(*output_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Audio output active -> " + first->name);
  if (first->id != "vx_ao_auto_cable") {
    GTEST_SKIP() << "the session has an older cable: " << first->id;
  }
  const Match m = play_and_record("vx_ao_auto_cable");
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.mismatches, 0u) << "worst difference " << m.worst;
}

TEST_F(AudioOutputPipeWireTest, ToneAndChirpComeBackFromTheMonitor) {
  auto sink = cable("vx_ao_tone_cable");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(output_->Start("vx_ao_tone_cable", "Studio Cable Input"));
  const Match m = play_and_record("vx_ao_tone_cable");
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.mismatches, 0u) << "worst difference " << m.worst;
  EXPECT_TRUE(output_->is_running());
}

// A mono stream in a stereo default sink comes back with another gain, so
// only the tone's presence is checked there.
bool tone_arrives(MonitorRecorder& rec, AudioOutput& out) {
  std::vector<std::int16_t> tone(CHUNK * 20);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = std::int16_t(
        16384 * std::sin(2 * std::numbers::pi * 440 * double(i) / RATE));
  }
  const std::size_t before = rec.peek().size();
  for (int round = 0; round < 15; ++round) {
    push_paced(out, tone);
    const auto got = rec.peek();
    if (got.size() <= before) continue;
    const auto loud =
        std::count_if(got.begin() + long(before), got.end(),
                      [](float v) { return std::fabs(v) > 0.2f; });
    if (loud > long(CHUNK)) return true;
  }
  return false;
}

TEST_F(AudioOutputPipeWireTest, VanishedSinkFallsBackToTheDefault) {
  auto def = endpoints_->default_device_id();
  ASSERT_TRUE(def.has_value()) << "the session has no default sink";
  MonitorRecorder rec;
  ASSERT_TRUE(rec.start(*def, RATE, folder_, LINK_WAIT));

  // Gone before the start: the stream goes to the default at once.
  ASSERT_TRUE(output_->Start("vx_ao_never_there", "Gone"));
  EXPECT_TRUE(tone_arrives(rec, *output_));
  output_->Stop();

  // Gone while playing: the session moves the stream to the default.
  auto sink = cable("vx_ao_vanishing");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(output_->Start("vx_ao_vanishing", "Studio Cable Input"));
  const Match on_cable = play_and_record("vx_ao_vanishing");
  EXPECT_EQ(on_cable.mismatches, 0u);
  sink.reset();
  EXPECT_TRUE(tone_arrives(rec, *output_));
  EXPECT_TRUE(output_->is_running());
}

// Whether the session has a node `name` aimed at `target` (its
// target.object), as pw-dump lists it: each object on lines of their own
// from "  {" to "  }".
bool node_aimed_at(const std::string& name, const std::string& target) {
  FILE* p = ::popen("pw-dump 2>/dev/null", "r");
  if (p == nullptr) return false;
  std::string dump;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    dump.append(buf, n);
  if (::pclose(p) != 0) return false;
  const std::string key = "\"node.name\": \"" + name + "\"";
  const std::string aim = "\"target.object\": \"" + target + "\"";
  for (auto at = dump.find(key); at != std::string::npos;
       at = dump.find(key, at + 1)) {
    const auto begin = dump.rfind("\n  {", at);
    const auto end = dump.find("\n  }", at);
    if (begin == std::string::npos || end == std::string::npos) continue;
    if (dump.substr(begin, end - begin).find(aim) != std::string::npos)
      return true;
  }
  return false;
}

std::chrono::nanoseconds process_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The output under a PipeWire session of the test's own, whose daemons stop
// and start again while it plays on the session's virtual cable.
class AudioPipeWireRestartTest : public AudioOutputPipeWireTest {
 protected:
  void SetUp() override {
    AudioOutputPipeWireTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(session_.Start()) << "a second private session did not come up";
  }
  void TearDown() override {
    AudioOutputPipeWireTest::TearDown();
    session_.Stop();
  }

  vx_test::OwnPipeWireSession session_;
};

// The daemons stop and start again, as on an update or after a crash: the
// output waits for them without spinning, and once they are back it is the
// same node aimed at the same cable, and the samples come back from the
// cable's monitor as they were sent.
TEST_F(AudioPipeWireRestartTest, AfterTheRestartTheSameNodePlaysOnTheCable) {
  const std::string cable = "studio_cable", node = "vantorelix_audio_output";
  ASSERT_TRUE(output_->Start(cable, "Studio Virtual Cable"));
  // The cable is stereo: the mono stream comes back mixed, at a gain.
  const Match before = play_and_record(cable, std::nullopt);
  ASSERT_TRUE(before.found);
  EXPECT_EQ(before.mismatches, 0u) << "worst difference " << before.worst;
  ASSERT_TRUE(node_aimed_at(node, cable));

  session_.Stop();
  ASSERT_FALSE(vx_test::PipeWireSessionRunning());
  // A second away: its wake-ups and attempts take a small part of a CPU.
  const auto cpu = process_cpu_time();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(process_cpu_time() - cpu, milliseconds(250))
      << "the output spins while PipeWire is away";
  EXPECT_TRUE(output_->is_running());

  ASSERT_TRUE(session_.Start()) << "the session did not come up again";
  const auto back = Clock::now();
  // Tried every 200 ms, the node is back within a second of the daemon;
  // the deadline is for a loaded machine.
  const auto deadline = back + std::chrono::seconds(30);
  while (!node_aimed_at(node, cable) && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(node_aimed_at(node, cable))
      << "the output's node did not come back aimed at the cable";
  std::cout
      << "the node was back "
      << std::chrono::duration_cast<milliseconds>(Clock::now() - back).count()
      << " ms after the session\n";
  const Match after = play_and_record(cable, std::nullopt);
  EXPECT_TRUE(after.found) << "the cable stays silent after the restart";
  EXPECT_EQ(after.mismatches, 0u) << "worst difference " << after.worst;
  EXPECT_TRUE(output_->is_running());
}

}  // namespace
}  // namespace vx_texture
