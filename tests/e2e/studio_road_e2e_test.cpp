// The studio road: vantorelix_desktop as a process on the test's X server
// (Xvfb), read back only as a user sees it. The pairing QR code is read from
// a screenshot, vx-phone pairs with it and streams a lossless clip of one
// colour and a tone, and the preview shows that colour. The strip's button
// (a real click) runs the camera's one-time set-up into the test's own
// prefix and hives (as root, directly), which starts vx-camera-host; the
// virtual camera switch stops and starts it again, and a PipeWire consumer
// of its node gets the clip's picture. The audio switch puts the tone on
// the studio_cable sink, whose monitor is recorded. Ctrl+Shift+P (real key
// events) pauses the phone, covers the preview, puts the slate in the
// camera and silences the cable; again, and all comes back. A second start
// brings the window to the front and ends with 0, and closing the window
// ends the studio with 0, no camera host left behind. Starts a receiver
// with its beacon: runs in the private test namespace only, on the run's
// private PipeWire session. Screenshots, the consumer's frames, the cable's
// recording and the studio's log stay in the test output folder when a
// check fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "platform/audio/pipewire_endpoints.h"
#include "platform/audio/test_sink.h"
#include "platform/decode/test_clips.h"
#include "platform/elevate/setup_test_support.h"
#include "tests/e2e/camera_hosts.h"
#include "tests/e2e/desktop_process.h"
#include "tests/e2e/phone_process.h"
#include "vcam/source/nv12_draw.h"
// Last: Xlib's macros.
#include "tests/e2e/x11_display.h"

namespace vx_test {
namespace {

constexpr char kTitle[] = "Vantorelix Studio";
// The clip's one colour, and how far a shown pixel may be from it after
// the trip through 4:2:0, the preview's conversion and its scaling.
constexpr int kClipRgb[3] = {200, 60, 200};
constexpr int kTolerance = 12;
// The preview is about 700 x 400 pixels; a third of it is plenty.
constexpr long kShownPixels = 80'000;
constexpr long kAbsentPixels = 2'000;
// The camera's picture: 1280x720 NV12.
constexpr int kCameraW = 1280, kCameraH = 720;
constexpr std::size_t kCameraFrame = std::size_t{kCameraW} * kCameraH * 3 / 2;
// The phone's tone and the cable's sink (scripts/services/pipewire.sh).
constexpr double kToneHz = 1000;
constexpr std::uint32_t kCableRate = 48'000;
constexpr char kCable[] = "studio_cable";

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

struct Point {
  int x, y;
};

// A screenshot of the window (RGB, top row first), and the parts of the
// studio found in it by their colours: the status strip under the header
// and the button at its end, and the row of switches under the preview.
class Shot {
 public:
  Shot(std::vector<std::uint8_t> rgb, int w, int h)
      : rgb_(std::move(rgb)), w_(w), h_(h) {}

  bool whole() const { return rgb_.size() == std::size_t(w_) * h_ * 3; }

  // The strip's rows [top, bottom); nullopt when it is hidden. It is the
  // band of one colour between the header's bottom line and the stage.
  std::optional<std::pair<int, int>> strip() const {
    if (!whole()) return std::nullopt;
    const int header = at(2, 2), stage = at(4, h_ - 4);
    int y = 0;
    while (y < h_ && at(2, y) == header) ++y;
    if (y >= h_) return std::nullopt;
    const int line = at(2, y);
    while (y < h_ && at(2, y) == line) ++y;
    if (y >= h_ || at(2, y) == stage) return std::nullopt;
    const int band = at(2, y), top = y;
    while (y < h_ && at(2, y) == band) ++y;
    if (y - top < 12) return std::nullopt;
    return std::pair{top, y};
  }

  // A point inside the button at the strip's right end; nullopt when the
  // strip has none. The button's right edge is a line of its own colour
  // over a third of the strip's height (its corners are round); a line of
  // text ends in no such column.
  std::optional<Point> strip_button() const {
    const auto s = strip();
    if (!s) return std::nullopt;
    const auto [top, bottom] = *s;
    const int mid = (top + bottom) / 2, band = at(2, mid);
    int x = w_ - 1;
    while (x > w_ / 2 && at(x, mid) == band) --x;
    if (x <= w_ / 2) return std::nullopt;
    int tall = 0;
    for (int y = top; y < bottom; ++y) tall += at(x, y) != band;
    if (tall < (bottom - top) / 3) return std::nullopt;
    return Point{x - 12, mid};
  }

  // The centres of the switches under the preview, left to right: filled
  // chips on the stage's background along the window's lowest row of them.
  std::vector<Point> switches() const {
    if (!whole()) return {};
    const int stage = at(4, h_ - 4);
    auto inked = [&](int y) {
      for (int x = 0; x < w_ / 3; ++x)
        if (at(x, y) != stage) return true;
      return false;
    };
    int y = h_ - 1;
    while (y > h_ / 2 && !inked(y)) --y;
    const int bottom = y;
    while (y > h_ / 2 && inked(y)) --y;
    const int mid = (y + 1 + bottom) / 2;
    std::vector<Point> out;
    for (int x = 0; x < w_;) {
      if (at(x, mid) == stage) {
        ++x;
        continue;
      }
      const int from = x;
      while (x < w_ && at(x, mid) != stage) ++x;
      // Not the divider, nor the column beside the stage.
      if (x - from >= 24 && x < w_) out.push_back({(from + x) / 2, mid});
    }
    return out;
  }

 private:
  int at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * w_ + x) * 3;
    return rgb_[i] << 16 | rgb_[i + 1] << 8 | rgb_[i + 2];
  }

  std::vector<std::uint8_t> rgb_;
  int w_, h_;
};

// The loudness of the last `n` samples, and the share of their energy at
// `hz` (Goertzel; 1 for a pure tone over whole periods); nullopt while
// there are fewer.
struct Sound {
  double rms = 0, tone = 0;
};
std::optional<Sound> last_sound(const std::vector<float>& s, std::size_t n,
                               double hz, double rate) {
  if (s.size() < n) return std::nullopt;
  Sound out;
  const double w = 2 * std::numbers::pi * hz / rate, k = 2 * std::cos(w);
  double energy = 0, s1 = 0, s2 = 0;
  for (std::size_t i = s.size() - n; i < s.size(); ++i) {
    energy += double(s[i]) * s[i];
    const double s0 = s[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  out.rms = std::sqrt(energy / double(n));
  out.tone = energy > 0 ? 2 * power / (double(n) * energy) : 0;
  return out;
}

class StudioRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VX_IN_NETNS") == nullptr)
      GTEST_SKIP() << "needs the private test namespace";
    const char* display = std::getenv("VX_XVFB_DISPLAY");
    if (display == nullptr || *display == '\0')
      GTEST_SKIP() << "no Xvfb (VX_XVFB_DISPLAY unset)";
    for (const char* tool : {"ffmpeg", "zbarimg", "xdotool", "pw-record", "pw-cli"})
      if (!have(tool)) GTEST_SKIP() << tool << " missing";
    switch (platform::audio::test_session_state()) {
      case platform::audio::TestSession::Absent:
        GTEST_SKIP() << "no private PipeWire session (scripts/services/"
                        "pipewire.sh starts one)";
      case platform::audio::TestSession::Broken:
        FAIL() << "the private PipeWire session does not answer";
      case platform::audio::TestSession::Running:
        break;
    }
    // Run as root, the set-up needs no prompt.
    if (::geteuid() != 0)
      GTEST_SKIP() << "the camera's set-up runs directly only as root";
    // The set-up installs into the fixed system folders: the test's own.
    if (!platform::elevate::testing::InOwnSystemFolders()) {
      in_parent_ = true;
      return;
    }
    display_ = display;
    x_ = std::make_unique<X11Display>(display_);
    ASSERT_TRUE(x_->open()) << display_;
    ASSERT_FALSE(x_->find_mapped(kTitle).has_value())
        << "another studio is on " << display_;
    ASSERT_TRUE(box_.made());

    out_ = fs::path(VX_TEST_OUTPUT_DIR) / "studio-road" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(out_);
    fs::create_directories(out_);
    clip_ = box_.root() / "colour.h264";
    tone_ = box_.root() / "tone.wav";
    const std::string ffmpeg =
        "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    ASSERT_EQ(
        std::system(
            (ffmpeg +
             "-f lavfi -i color=c=0xC83CC8:size=640x360:rate=30 -frames:v 30 "
             "-pix_fmt yuv420p -c:v libx264 -qp 0 -bf 0 -g 1 -f h264 " +
             quoted(clip_.string()))
                .c_str()),
        0);
    ASSERT_EQ(
        std::system((ffmpeg +
                     "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 2 "
                     "-ac 1 -c:a pcm_s16le " +
                     quoted(tone_.string()))
                        .c_str()),
        0);
    // The clip's picture as the camera serves it, and the slate.
    const fs::path frame = box_.root() / "clip.nv12";
    ASSERT_EQ(std::system((ffmpeg + "-i " + quoted(clip_.string()) +
                           " -frames:v 1 -vf scale=1280:720:flags=neighbor "
                           "-pix_fmt nv12 -f rawvideo " +
                           quoted(frame.string()))
                              .c_str()),
              0);
    clip_frame_ = platform::decode::test::ReadAll(frame);
    ASSERT_EQ(clip_frame_.size(), kCameraFrame);
    slate_frame_.resize(kCameraFrame);
    vantorelix::winmf::DrawSlate(slate_frame_.data(), kCameraW, kCameraH,
                                 kCameraW);

    auto vars = box_.variables();
    vars["DISPLAY"] = display_;
    vars["QT_QPA_PLATFORM"] = "xcb";
    vars["WAYLAND_DISPLAY"] = "";
    // The studio and its camera host on the run's private sound session;
    // the sandbox's XDG_RUNTIME_DIR holds only the instance lock.
    const char* session = std::getenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_TRUE(session != nullptr && *session != '\0');
    vars["PIPEWIRE_RUNTIME_DIR"] = session;
    vars["PULSE_SERVER"] = "";
    // The studio and its camera host read the machine hive the set-up writes.
    vars["VX_REGISTRY_MACHINE_DIR"] = "";
    env_ = environment_with(vars);
  }

  void TearDown() override {
    if (studio_ && studio_->running()) studio_->signal(SIGKILL);
    studio_.reset();
    phone_.reset();
    cable_.reset();
    if (!out_.empty() && !HasFailure()) fs::remove_all(out_);
  }

  std::unique_ptr<Program> start_studio() {
    return std::make_unique<Program>(std::vector<std::string>{VX_DESKTOP_PATH},
                                     env_, out_ / "studio.log");
  }

  // A screenshot of the window's place on the screen (no window manager
  // moves it), without the pointer that a click left over a control: kept
  // as PNG under `name`, and its pixels (RGB) returned.
  std::vector<std::uint8_t> screenshot(const std::string& name) {
    const fs::path png = out_ / (std::to_string(++shots_) + "-" + name + ".png");
    const fs::path raw = box_.root() / "shot.rgb";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f x11grab -draw_mouse 0 -video_size 1280x720 -i " +
                            display_ + "+10,10 -frames:v 1 -compression_level 1 " + quoted(png.string()) +
                            " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + quoted(raw.string());
    last_shot_ = png;
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // How many pixels of the screenshot show the clip's colour.
  static long clip_pixels(const std::vector<std::uint8_t>& rgb) {
    long n = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
      bool near = true;
      for (int c = 0; c < 3; ++c)
        near = near && std::abs(int(rgb[i + c]) - kClipRgb[c]) <= kTolerance;
      n += near;
    }
    return n;
  }

  // Takes screenshots until `accept` takes one.
  bool shots_until(
      const std::string& name,
      const std::function<bool(const std::vector<std::uint8_t>&)>& accept,
      std::chrono::milliseconds timeout = 30s) {
    return wait_for([&] { return accept(screenshot(name)); }, timeout,
                    [] { std::this_thread::sleep_for(200ms); });
  }

  // Takes screenshots until `find` finds its control in one, then clicks
  // it as a user does.
  bool press(Window w, const std::string& name,
             const std::function<std::optional<Point>(const Shot&)>& find) {
    std::optional<Point> at;
    if (!wait_for(
            [&] {
              return (at = find(Shot(screenshot(name), 1280, 720))).has_value();
            },
            30s, [] { std::this_thread::sleep_for(200ms); }))
      return false;
    const std::string cmd = "DISPLAY=" + display_ +
                            " xdotool mousemove --sync --window " +
                            std::to_string(w) + " " + std::to_string(at->x) +
                            " " + std::to_string(at->y) + " click 1";
    return std::system(cmd.c_str()) == 0;
  }

  bool key(Window w, const std::string& keys) {
    const std::string cmd = "DISPLAY=" + display_ +
                            " xdotool windowfocus --sync " + std::to_string(w) +
                            " key --clearmodifiers " + keys;
    return std::system(cmd.c_str()) == 0;
  }

  // Camera hosts started for this test's ring, by any process.
  std::vector<pid_t> camera_hosts() const {
    std::vector<pid_t> out;
    const std::string mark =
        std::string(platform::shm::RING_NAME_VARIABLE) + "=" + box_.ring_name();
    for (const vx_test::ProcessEntry& p : vx_test::processes_named("vx-camera-host")) {
      if (p.state == 'Z') continue;
      const std::string text = vx_test::proc_entry(p.pid, "environ");
      if (text.find(mark + '\0') != std::string::npos) out.push_back(p.pid);
    }
    return out;
  }

  // The one camera host of this test's ring; nullopt while there is none
  // (or more than one).
  std::optional<pid_t> camera_host() const {
    const auto hosts = camera_hosts();
    if (hosts.size() != 1) return std::nullopt;
    return hosts.front();
  }

  // Reads the camera's PipeWire node until five frames in a row are
  // `expected`, each byte within `tolerance`. What it read last stays in
  // the output folder (NV12, and its first frame as PNG when the picture
  // never came).
  ::testing::AssertionResult camera_shows(
      const std::string& name, const std::vector<std::uint8_t>& expected,
      int tolerance) {
    const fs::path dump =
        out_ / (std::to_string(++shots_) + "-camera-" + name + ".nv12");
    constexpr int kFrames = 5;
    std::string seen;
    const bool ok = wait_for(
        [&] {
          const auto host = camera_host();
          if (!host) {
            seen = "no camera host";
            return false;
          }
          const auto node = vx_test::camera_node_of(*host);
          if (!node) {
            seen = "no camera node of the host's";
            return false;
          }
          Program consumer({VCAM_PW_CONSUMER_PATH, "--target", *node,
                            "--frames", std::to_string(kFrames), "--timeout",
                            "10", "--dump", dump.string()},
                           env_, out_ / "consumer.log");
          if (consumer.wait_exit(30s) != 0) {
            seen = "the consumer got no frames (consumer.log)";
            return false;
          }
          const auto got = platform::decode::test::ReadAll(dump);
          if (got.size() != kFrames * kCameraFrame) {
            seen = "a short dump";
            return false;
          }
          for (int f = 0; f < kFrames; ++f) {
            const std::uint8_t* frame = got.data() + f * kCameraFrame;
            std::size_t off = 0, first = 0;
            for (std::size_t i = 0; i < kCameraFrame; ++i)
              if (std::abs(int(frame[i]) - int(expected[i])) > tolerance &&
                  off++ == 0)
                first = i;
            if (off > 0) {
              seen = "frame " + std::to_string(f) + ": " +
                     std::to_string(off) + " bytes off, the first at " +
                     std::to_string(first) + " (" +
                     std::to_string(frame[first]) + ", not " +
                     std::to_string(expected[first]) + ")";
              return false;
            }
          }
          return true;
        },
        60s, [] { std::this_thread::sleep_for(200ms); });
    if (ok) return ::testing::AssertionSuccess();
    if (fs::exists(dump))
      std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f "
                   "rawvideo -pix_fmt nv12 -video_size 1280x720 -i " +
                   quoted(dump.string()) + " -frames:v 1 " +
                   quoted(dump.string() + ".png"))
                      .c_str());
    return ::testing::AssertionFailure()
           << "the camera never showed the " << name << ": " << seen;
  }

  // Waits until the last `window` samples of the cable's recording are
  // `good`; the recording stays in the output folder.
  ::testing::AssertionResult cable_until(
      const std::string& what, std::size_t window,
      const std::function<bool(const Sound&)>& good) {
    std::optional<Sound> last;
    if (wait_for(
            [&] {
              last = last_sound(cable_->peek(), window, kToneHz, kCableRate);
              return last && good(*last);
            },
            30s, [] { std::this_thread::sleep_for(100ms); }))
      return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the cable never " << what;
    if (last)
      failure << ": rms " << last->rms << ", share of the tone " << last->tone;
    return failure;
  }
  static bool tone(const Sound& s) { return s.rms > 0.01 && s.tone > 0.8; }
  static bool silence(const Sound& s) { return s.rms < 1e-3; }

  std::string studio_log() const {
    std::ifstream in(out_ / "studio.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  DesktopSandbox box_{"studio-road"};
  std::string display_;
  std::unique_ptr<X11Display> x_;
  fs::path out_, clip_, tone_, last_shot_;
  std::vector<std::string> env_;
  std::unique_ptr<Program> studio_;
  std::unique_ptr<PhoneProcess> phone_;
  std::unique_ptr<platform::audio::MonitorRecorder> cable_;
  std::vector<std::uint8_t> clip_frame_, slate_frame_;
  int shots_ = 0;
  // The test runs in a child with system folders of its own; here it only
  // waits for that.
  bool in_parent_ = false;
};

TEST_F(StudioRoad, PairedFromTheScreenLiveOnCameraAndCableThenPrivateRaisedAndClosed) {
  if (in_parent_) return;
  studio_ = start_studio();
  ASSERT_TRUE(studio_->started());
  std::optional<Window> window;
  ASSERT_TRUE(wait_for(
      [&] {
        return (window = x_->find_mapped(kTitle)).has_value() ||
               !studio_->running();
      },
      60s))
      << studio_log();
  ASSERT_TRUE(window) << "the studio ended: " << studio_log();

  // The QR code as a phone's camera would read it.
  std::string payload;
  ASSERT_TRUE(shots_until("pairing",
                          [&](const auto&) {
                            auto text = vx_test::command_output("zbarimg --raw -q " +
                                                  quoted(last_shot_.string()));
                            if (!text) return false;
                            payload = text->substr(0, text->find('\n'));
                            return payload.rfind("vx:", 0) == 0;
                          }))
      << "no pairing code on the screen; " << studio_log();
  EXPECT_LT(clip_pixels(screenshot("before-phone")), kAbsentPixels);

  const fs::path home = box_.root() / "phone";
  phone_ = std::make_unique<PhoneProcess>(
      std::vector<std::string>{
          "pair", payload, "--name", "Road Phone", "--storage", home.string(),
          "--video", clip_.string(), "--audio", tone_.string(), "--loop"},
      home);
  ASSERT_TRUE(phone_->started());
  ASSERT_TRUE(phone_->wait_line("connected: Streaming", 30s))
      << phone_->transcript();
  EXPECT_TRUE(shots_until("live", [](const auto& rgb) {
    return clip_pixels(rgb) > kShownPixels;
  })) << "the preview never showed the phone's picture";

  // The camera's one-time set-up from the strip's button, into this test's
  // prefix and hives; it ends with the camera host started.
  ASSERT_TRUE(press(*window, "set-up", [](const Shot& s) {
    return s.strip_button();
  })) << "the strip offers no set-up; " << studio_log();
  ASSERT_TRUE(wait_for([&] { return camera_host().has_value(); }, 60s))
      << "no camera host after the set-up; " << studio_log();
  const pid_t set_up_host = *camera_host();
  EXPECT_TRUE(fs::exists(fs::path(platform::elevate::INSTALL_DIR) /
                         platform::elevate::SERVER_FILE_NAME));
  EXPECT_TRUE(shots_until("set-up-done", [](const auto& rgb) {
    return !Shot(rgb, 1280, 720).strip_button();
  })) << "the strip still offers the set-up";
  EXPECT_TRUE(camera_shows("clip", clip_frame_, 2));

  // The switches under the preview: thirds, mirror, camera, audio.
  auto nth_switch = [](std::size_t n) {
    return [n](const Shot& s) -> std::optional<Point> {
      const auto all = s.switches();
      if (all.size() != 4) return std::nullopt;
      return all[n];
    };
  };
  // The camera switch: off ends the host, on starts another.
  ASSERT_TRUE(press(*window, "camera-off", nth_switch(2)));
  EXPECT_TRUE(wait_for([&] { return camera_hosts().empty(); }, 30s))
      << "the camera host outlived its switch";
  ASSERT_TRUE(press(*window, "camera-on", nth_switch(2)));
  ASSERT_TRUE(wait_for(
      [&] {
        const auto host = camera_host();
        return host && *host != set_up_host;
      },
      60s))
      << "the switch started no camera host; " << studio_log();
  EXPECT_TRUE(camera_shows("clip-again", clip_frame_, 2));

  // The cable stays silent until the audio switch plays the phone on the
  // studio's chosen output: with no sink named as a virtual cable, the
  // first it lists, on the run's session studio_cable.
  const auto sinks =
      platform::audio::PipeWireEndpoints().list_render_devices();
  ASSERT_TRUE(sinks && !sinks->empty() && sinks->front().id == kCable)
      << "studio_cable is not the session's first sink; the studio would "
         "play elsewhere";
  cable_ = std::make_unique<platform::audio::MonitorRecorder>();
  ASSERT_TRUE(cable_->start(kCable, kCableRate, out_.string(), 15s));
  EXPECT_TRUE(cable_until("was silent", 9600, silence));
  ASSERT_TRUE(press(*window, "audio-on", nth_switch(3)));
  EXPECT_TRUE(cable_until("carried the tone", 4800, tone));

  // Ctrl+Shift+P as keys pressed on the window: the phone is told to pause,
  // the preview is covered, the camera shows the slate and the cable goes
  // silent; again, and all comes back.
  ASSERT_TRUE(key(*window, "ctrl+shift+p"));
  EXPECT_TRUE(phone_->wait_line("paused: 1", 15s)) << phone_->transcript();
  EXPECT_TRUE(shots_until("private", [](const auto& rgb) {
    return clip_pixels(rgb) < kAbsentPixels;
  }));
  EXPECT_TRUE(camera_shows("slate", slate_frame_, 0));
  EXPECT_TRUE(cable_until("went silent", 9600, silence));
  ASSERT_TRUE(key(*window, "ctrl+shift+p"));
  EXPECT_TRUE(phone_->wait_line("paused: 0", 15s)) << phone_->transcript();
  EXPECT_TRUE(shots_until("public", [](const auto& rgb) {
    return clip_pixels(rgb) > kShownPixels;
  }));
  EXPECT_TRUE(camera_shows("clip-public", clip_frame_, 2));
  EXPECT_TRUE(cable_until("carried the tone again", 4800, tone));

  // Another window in front, then a second start: ours comes to the front
  // and the second process ends with 0. (Its focus request carries Qt's
  // last event time, which the server refuses after the cover window's
  // later focus change; a window manager would be asked instead.)
  const Window cover = x_->cover(0, 0, static_cast<unsigned>(x_->width()),
                                 static_cast<unsigned>(x_->height()));
  ASSERT_TRUE(x_->above(cover, *window));
  {
    auto second = start_studio();
    EXPECT_EQ(second->wait_exit(60s), 0);
  }
  EXPECT_TRUE(wait_for([&] { return x_->above(*window, cover); }, 10s))
      << "the first window did not come to the front";
  screenshot("raised");
  x_->destroy(cover);
  EXPECT_TRUE(studio_->running());

  // Closed as a window manager closes it.
  x_->request_close(*window);
  EXPECT_EQ(studio_->wait_exit(30s), 0) << studio_log();
  EXPECT_EQ(camera_hosts(), std::vector<pid_t>{})
      << "a camera host outlived the studio";
  EXPECT_FALSE(x_->find_mapped(kTitle).has_value());
}

}  // namespace
}  // namespace vx_test
