// The sender role end to end: vx-phone as a child process (its own storage
// folder) against the desktop receiver of this process, inside the private
// test namespace; discovery across two namespaces joined by a veth pair.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/crypto/device_identity.h"
#include "core/discovery/test_netns.h"
#include "core/service/connected_devices.h"
#include "core/service/device_lists.h"
#include "core/service/pairing_qr.h"
#include "platform/decode/test_clips.h"
#include "tests/e2e/e2e_support.h"
#include "tests/e2e/phone_process.h"

// Runs a phone sender as a child process against a receiver in the test's own process and checks
// both ends: the child's printed lines and exit code, and the frames and seats the receiver
// reports. Clips are made by ffmpeg, read back as the expected bytes and handed to the child by
// path. A fixture holds the receiver and one storage folder, so phones started in the same test
// share what they saved. The discovery test builds its own receiver and keeps each side in its own
// network namespace. The sides run on their own time, so results are awaited before they are
// compared.
extern char** environ;

namespace vx_test {
namespace {

namespace svc = core::service;
using core::wire::CameraCommand;
using core::wire::ControlMessage;

std::filesystem::path tool_output(const std::string& name,
                                  const std::string& ffmpeg_args) {
  // One folder for the whole process, so tests that use the same clip run ffmpeg once.
  static const auto dir = svc::testing::make_temp_dir();
  const auto path = dir / name;
  // The name alone is the cache key: a second call with the same name and other arguments gets the
  // first file, so each set of arguments needs its own name.
  if (std::filesystem::exists(path)) return path;
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y " + ffmpeg_args + " '" +
      path.string() + "'";
  // A failed run is recorded but the path is still returned, as ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

// 60 frames of 320x240 with a key frame every 15.
std::filesystem::path h264_clip() {
  // With -g 15 the key frames fall on units 0, 15, 30 and 45; the streaming test checks two of
  // these. The bitstream filter gives start codes, the form the raw h264 file needs.
  return tool_output("clip.h264",
                     "-f lavfi -i testsrc=size=320x240:rate=30 -frames:v 60 "
                     "-c:v libx264 -g 15 -bsf:v h264_mp4toannexb -f h264");
}

// Half a second of a 440 Hz tone, 48 kHz mono 16-bit.
std::filesystem::path wav_clip() {
  // The length is relied on below: 0.5 s at 48000 samples of 2 bytes is 48000 bytes of PCM.
  return tool_output("tone.wav",
                     "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.5 "
                     "-ac 1 -c:a pcm_s16le");
}

// The PCM bytes of a plain 44-byte-header WAV as ffmpeg writes it, found by
// its data chunk.
std::vector<std::uint8_t> wav_samples(const std::vector<std::uint8_t>& file) {
  // Starts past the 12 bytes of RIFF, size and WAVE. Each chunk then has a 4-byte name and a
  // 4-byte size, and the condition keeps that header inside the file.
  for (std::size_t at = 12; at + 8 <= file.size();) {
    // The size is little-endian. The top byte is made unsigned before its shift, since a shift by
    // 24 could reach the sign bit of an int.
    const std::uint32_t size = file[at + 4] | file[at + 5] << 8 |
                               file[at + 6] << 16 | std::uint32_t(file[at + 7]) << 24;
    if (std::equal(file.begin() + at, file.begin() + at + 4, "data"))
      return {file.begin() + at + 8, file.begin() + at + 8 + size};
    // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  // No data chunk gives an empty result, which the caller's size check turns into a failure.
  return {};
}

// Collects the audio the receiver delivers for as long as the object lives. The callback holds its
// address, so the destructor clears the registration; fields are read under mu because frames can
// arrive during a check.
struct AudioFrames {
  AudioFrames() {
    svc::frame_io().register_audio_frame_callback(&AudioFrames::on_frame, this);
  }
  ~AudioFrames() { svc::frame_io().register_audio_frame_callback(nullptr, nullptr); }
  static void on_frame(const std::int16_t* data, std::size_t len, std::uint8_t codec,
                       std::uint32_t rate, std::uint8_t channels, std::uint64_t,
                       void* user) {
    auto* self = static_cast<AudioFrames*>(user);
    std::lock_guard lock(self->mu);
    const auto* b = reinterpret_cast<const std::uint8_t*>(data);
    // len counts bytes although data points to 16-bit samples, hence the byte pointer.
    self->bytes.insert(self->bytes.end(), b, b + len);
    // One frame in another format leaves ok false for good, so a single check at the end covers
    // the whole stream.
    self->ok = self->ok && codec == 17 && rate == 48000 && channels == 1;
    ++self->frames;
  }
  std::mutex mu;
  std::vector<std::uint8_t> bytes;
  std::size_t frames = 0;
  bool ok = true;
};

class SenderE2e : public ReceiverFixture {
 protected:
  void SetUp() override {
    ReceiverFixture::SetUp();
    // A fresh folder for each test: no pin from an earlier test can let a phone in.
    phone_home_ = svc::testing::make_temp_dir();
  }
  std::string storage() const { return (phone_home_ / "store").string(); }
  std::string qr_text() {
    auto qr = svc::create_pairing_qr(*core_, port_);
    // On failure the test goes on with an empty text, and the phone's own checks then fail too.
    EXPECT_TRUE(qr);
    return qr ? qr->qr_payload : std::string();
  }
  std::string fingerprint() const {
    return core::crypto::fingerprint_text(
        core::crypto::identity_fingerprint(core_->identity));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connects without a code: the receiver is named by address and fingerprint, and the shared
  // storage makes the phone the same device as in an earlier run. Further options go at the end.
  std::vector<std::string> pinned_connect(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"connect", "--addr", address(), "--fingerprint",
                                  fingerprint(), "--storage", storage(),
                                  "--name", "Test Phone"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  std::filesystem::path phone_home_;
};

TEST_F(SenderE2e, QrPairingStreamsTheClipByteExactThenThePinReconnects) {
  const auto clip = platform::decode::test::ReadAll(h264_clip());
  const auto expected = h264_access_units(clip);
  ASSERT_EQ(expected.size(), 60u);
  const auto pcm = wav_samples(platform::decode::test::ReadAll(wav_clip()));
  ASSERT_EQ(pcm.size(), 48000u);
  // Both collectors are in place before the phone starts, so the first frame cannot be missed.
  SlotFrames frames;
  AudioFrames audio;
  {
    // At 60 fps the 60 frames go out in about one second, half the clip's own length. The block
    // ends this phone before the second one starts on the same storage.
    PhoneProcess phone({"pair", qr_text(), "--name", "Clip Phone", "--storage",
                        storage(), "--video", h264_clip().string(), "--audio",
                        wav_clip().string(), "--fps", "60"},
                       phone_home_);
    ASSERT_TRUE(phone.started());
    ASSERT_TRUE(phone.wait_line("connected: Streaming")) << phone.transcript();
    ASSERT_TRUE(eventually([&] { return seated() == 1; }));
    EXPECT_EQ((*core_->connected_devices.read())->at(0).device_name, "Clip Phone");
    ASSERT_TRUE(phone.wait_line("clip done: 60 frames sent")) << phone.transcript();
    EXPECT_EQ(phone.wait_exit(), 0) << phone.transcript();
    // A pairing code needs no verification code.
    EXPECT_FALSE(phone.wait_line("verification code", 0ms));
  }
  // Waits for at least the expected count; the exact comparison after it then also catches surplus
  // frames.
  ASSERT_TRUE(eventually([&] { return frames.count(0) >= expected.size(); }));
  const auto got = frames.of_slot(0);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].bytes, expected[i]) << "frame " << i;
    EXPECT_EQ(got[i].codec, 1);
  }
  EXPECT_EQ(got[0].keyframe, 1);
  EXPECT_EQ(got[15].keyframe, 1);
  EXPECT_EQ(got[1].keyframe, 0);
  {
    std::lock_guard lock(audio.mu);
    // 25 whole 20 ms frames, in order, byte for byte.
    EXPECT_EQ(audio.frames, 25u);
    EXPECT_EQ(audio.bytes, pcm);
    EXPECT_TRUE(audio.ok);
  }
  // The seat must be free first, or a count of 1 further down could still mean the old connection
  // and the commands to slot 0 could miss the new one.
  ASSERT_TRUE(eventually([&] { return seated() == 0; }));

  // The same phone again, by the pinned keys only: no code, no question.
  PhoneProcess again(pinned_connect(), phone_home_);
  ASSERT_TRUE(again.wait_line("connected: Streaming")) << again.transcript();
  EXPECT_TRUE(svc::get_pending_connection_requests(core_)->empty());
  ASSERT_TRUE(eventually([&] { return seated() == 1; }));

  // The desktop's commands reach the phone, one reported line each.
  send_to_slot(*core_, 0,
               ControlMessage{ControlMessage::CameraControl{
                   CameraCommand{CameraCommand::SetPaused{true}}}});
  // Each command's line is awaited before the next is sent, so a failure points to one command.
  EXPECT_TRUE(again.wait_line("paused: 1")) << again.transcript();
  send_to_slot(*core_, 0,
               ControlMessage{ControlMessage::CameraControl{CameraCommand{
                   CameraCommand::StreamConfig{1280, 720, 24, core::wire::CodecId::H264, 2500}}}});
  EXPECT_TRUE(again.wait_line("stream config: 720p 24 fps")) << again.transcript();
  send_to_slot(*core_, 0, ControlMessage{ControlMessage::KeyframeRequest{0, 3}});
  EXPECT_TRUE(again.wait_line("key frame request")) << again.transcript();

  // The desktop's user disconnects the phone.
  ASSERT_TRUE(svc::disconnect_connected_device(core_, 0));
  // The close waits for the Disconnect, so the phone ends with its reason.
  EXPECT_EQ(again.wait_line("session ended: "),
            "session ended: Disconnected from Desktop")
      << again.transcript();
  EXPECT_EQ(again.wait_exit(), 0) << again.transcript();
}

// With --push-times each frame handed to the core gets a line: the clip's
// unit and the CLOCK_MONOTONIC time, the clock other processes read too.
TEST_F(SenderE2e, PushTimesNameEachFrameAtTheSharedMonotonicTime) {
  const auto monotonic_ns = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  };
  // Taken before the phone starts, as the later reading is taken after it has exited, so every
  // push must lie between the two.
  const std::int64_t before = monotonic_ns();
  PhoneProcess phone({"pair", qr_text(), "--storage", storage(), "--video",
                      h264_clip().string(), "--fps", "60", "--push-times"},
                     phone_home_);
  ASSERT_TRUE(phone.wait_line("clip done: 60 frames sent")) << phone.transcript();
  EXPECT_EQ(phone.wait_exit(), 0) << phone.transcript();
  const std::int64_t after = monotonic_ns();
  std::vector<std::pair<int, long long>> pushes;
  for (const auto& l : phone.lines()) {
    int unit = -1;
    long long ns = 0;
    // A result of 2 means both numbers were read; other output lines give less and are passed
    // over.
    if (std::sscanf(l.c_str(), "video pushed: %d %lld", &unit, &ns) == 2)
      pushes.emplace_back(unit, ns);
  }
  ASSERT_EQ(pushes.size(), 60u) << phone.transcript();
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    EXPECT_EQ(pushes[i].first, static_cast<int>(i));
    // The first push is compared with the start time, each later one with the push before it, so
    // the times must strictly rise.
    EXPECT_GT(pushes[i].second, i ? pushes[i - 1].second : before) << "push " << i;
  }
  EXPECT_LT(pushes.back().second, after);
}

class SenderApprovalE2e : public SenderE2e {
 protected:
  void SetUp() override {
    SenderE2e::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so core_ may
    // still be null here. With the setting off, a phone has to wait for the user's answer.
    if (core_) (*core_->persisted.write())->auto_accept_trusted = false;
  }
};

TEST_F(SenderApprovalE2e, BothCodesMatchThenAKilledPhoneFreesItsSlot) {
  // The loop keeps frames coming, so the kill below lands in a running stream.
  PhoneProcess phone(pinned_connect({"--video", h264_clip().string(), "--loop"}),
                     phone_home_);
  auto code = phone.wait_line("verification code: ");
  ASSERT_TRUE(code) << phone.transcript();
  std::optional<svc::PendingConnectionRequestInfo> request;
  ASSERT_TRUE(eventually([&] {
    auto list = svc::get_pending_connection_requests(core_);
    if (!list || list->empty()) return false;
    // Copied out, because the list ends with this call while the codes and the id are needed
    // later.
    request = list->front();
    return true;
  }));
  // The escaped bytes are the UTF-8 middle dot that the phone prints between the digits and the
  // words.
  EXPECT_EQ(*code, "verification code: " + request->verification_code +
                       " \xC2\xB7 " + request->verification_words);
  EXPECT_EQ(request->device_name, "Test Phone");
  ASSERT_TRUE(svc::respond_connection_request(core_, request->request_id, "allow_once"));
  ASSERT_TRUE(phone.wait_line("connected: Streaming")) << phone.transcript();
  ASSERT_TRUE(eventually([&] { return seated() == 1; }));

  SlotFrames frames;
  ASSERT_TRUE(eventually([&] { return frames.count(0) > 5; }));
  // Killed mid-stream: the desktop frees the slot once the idle time runs out.
  phone.signal(SIGKILL);
  // Death by a signal is reported as 128 plus its number, as shells do: 137 for SIGKILL.
  EXPECT_EQ(phone.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return seated() == 0; }, 10s));
}

TEST_F(SenderE2e, StoppedDesktopEndsThePhonesSession) {
  // A looping clip has no end of its own, so the exit can be put down to the stopped desktop.
  PhoneProcess phone({"pair", qr_text(), "--storage", storage(), "--video",
                      h264_clip().string(), "--loop"},
                     phone_home_);
  ASSERT_TRUE(phone.wait_line("connected: Streaming")) << phone.transcript();
  SlotFrames frames;
  ASSERT_TRUE(eventually([&] { return frames.count(0) > 3; }));
  ASSERT_TRUE(svc::stop_desktop_receiver(core_));
  EXPECT_TRUE(phone.wait_line("session ended: Disconnected")) << phone.transcript();
  EXPECT_EQ(phone.wait_exit(), 0) << phone.transcript();
}

TEST_F(SenderE2e, FailuresExitNonZeroWithTheirText) {
  // The fingerprint and address are the live receiver's, so the expiry time of 5 is what this code
  // fails on. The expected text stops at "now=" because the rest changes with the clock.
  PhoneProcess expired({"pair",
                        "vx://p1?fp=" + fingerprint() + "&ep=" + address() +
                            "&n=AAAAAAAAAAAAAAAAAAAAAA&t=5",
                        "--storage", storage()},
                       phone_home_);
  EXPECT_EQ(expired.wait_exit(), 1) << expired.transcript();
  EXPECT_TRUE(expired.wait_line("vx-phone: pairing URI expired (exp=5, now="))
      << expired.transcript();

  const auto bad_wav = phone_home_ / "bad.wav";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // phone opens it. Only 4 bytes follow the 12-byte header, too few for a chunk.
  std::ofstream(bad_wav) << "RIFF....WAVEjunk";
  PhoneProcess wav({"pair", qr_text(), "--storage", storage(), "--audio",
                    bad_wav.string()},
                   phone_home_);
  EXPECT_EQ(wav.wait_exit(), 1) << wav.transcript();
  EXPECT_TRUE(wav.wait_line("vx-phone: " + bad_wav.string() + ": WAV has no format chunk"))
      << wav.transcript();
  EXPECT_EQ(seated(), 0u);
}

// A desktop in one namespace, vx-phone in the other: the beacon answer gives
// the address, and the phone connects by it.
TEST(SenderDiscoveryE2e, DiscoverFindsTheDesktopAndConnectsByItsAddress) {
  if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
  core::discovery::testing::NetnsPair pair;
  ASSERT_TRUE(pair.ok());
  std::shared_ptr<svc::CoreState> desk;
  std::uint16_t port = 0;
  // The receiver is created and started inside namespace a, because sockets and new threads belong
  // to the network namespace of the thread that makes them.
  pair.in_a([&] {
    desk = svc::testing::make_private_core("Beacon Desk");
    svc::ReceiverOptions o;
    o.transport = short_idle();
    // mDNS is used only when the environment says a daemon is running; otherwise discovery rests
    // on the beacon.
    o.register_mdns = std::getenv("VX_AVAHI_RUNNING") != nullptr;
    o.beacon_timing.receive_slice = 50ms;
    auto p = svc::start_desktop_receiver(desk, 0, o);
    ASSERT_TRUE(p) << p.error();
    port = *p;
  });
  // An ASSERT in the lambda leaves only the lambda, so this check stands out here where it can end
  // the test.
  ASSERT_TRUE(desk);
  const auto home = svc::testing::make_temp_dir();
  const std::string store = (home / "store").string();
  const std::string fp = core::crypto::fingerprint_text(
      core::crypto::identity_fingerprint(desk->identity));

  std::optional<std::string> found;
  pair.in_b([&] {
    PhoneProcess discover({"discover", "--timeout", "1000", "--storage", store}, home);
    EXPECT_EQ(discover.wait_exit(), 0) << discover.transcript();
    found = discover.wait_line("desktop\t");
    EXPECT_TRUE(found) << discover.transcript();
  });
  ASSERT_TRUE(found);
  std::vector<std::string> fields;
  std::stringstream ss(*found);
  // Split at tabs, field 0 is the word "desktop", followed by short id, name, fingerprint, address
  // list and state.
  for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 6u) << *found;
  EXPECT_EQ(fields[1], core::crypto::short_device_id(desk->identity.public_key));
  EXPECT_EQ(fields[3], fp);
  EXPECT_EQ(fields[5], "new");
  // Takes the first address of the comma-separated list; without a comma, find returns npos and
  // substr keeps the whole field.
  const std::string addr = fields[4].substr(0, fields[4].find(','));
  EXPECT_EQ(addr, "10.77.0.1:" + std::to_string(port));

  pair.in_b([&] {
    // Address, fingerprint and name all come from the discovery line, so this connection shows
    // that the line alone is enough.
    PhoneProcess phone({"connect", "--addr", addr, "--fingerprint", fields[3],
                        "--desktop-name", fields[2], "--storage", store},
                       home);
    // A new phone: the desktop's user allows it.
    EXPECT_TRUE(phone.wait_line("verification code: ")) << phone.transcript();
    std::optional<std::uint64_t> request;
    EXPECT_TRUE(eventually([&] {
      auto list = svc::get_pending_connection_requests(desk);
      if (!list || list->empty()) return false;
      request = list->front().request_id;
      return true;
    }));
    // Without a request the optional must not be read; the failure is already recorded and the
    // phone is still stopped below.
    if (request) {
      EXPECT_TRUE(svc::respond_connection_request(desk, *request, "always_trust"));
    }
    EXPECT_TRUE(phone.wait_line("connected: Streaming")) << phone.transcript();
    // Unlike SIGKILL, SIGTERM lets the phone say that it stopped and exit with 0.
    phone.signal(SIGTERM);
    EXPECT_TRUE(phone.wait_line("stopped")) << phone.transcript();
    EXPECT_EQ(phone.wait_exit(), 0) << phone.transcript();
  });
  ASSERT_TRUE(svc::stop_desktop_receiver(desk));
  // Waits until desk is the last owner, so that the reset below really destroys the core, and does
  // so on the thread in namespace a.
  EXPECT_TRUE(eventually([&] { return desk.use_count() == 1; }, 10s));
  // Its runtime's workers live in namespace a; join them from there.
  pair.in_a([&] { desk.reset(); });
}

}  // namespace
}  // namespace vx_test
