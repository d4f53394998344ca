// The studio road: vantorelix_desktop as a process on the test's X server
// (Xvfb), read back only as a user sees it. The pairing QR code is read from
// a screenshot, vx-phone pairs with it and streams a lossless clip of one
// colour and a tone, the preview shows that colour, Ctrl+Shift+P (real key
// events) pauses the phone and covers the preview, a second start brings
// the window to the front and ends with 0, and closing the window ends the
// studio with 0, no camera host left behind. Starts a receiver with its
// beacon: runs in the private test namespace only. Screenshots and the
// studio's log stay in the test output folder when a check fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/desktop_process.h"
#include "tests/e2e/phone_process.h"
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

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1")
                         .c_str()) == 0;
}

// Runs `command`; its standard output, or nullopt when it failed.
std::optional<std::string> output_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

class StudioRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("VX_IN_NETNS") == nullptr)
      GTEST_SKIP() << "needs the private test namespace";
    const char* display = std::getenv("VX_XVFB_DISPLAY");
    if (display == nullptr || *display == '\0')
      GTEST_SKIP() << "no Xvfb (VX_XVFB_DISPLAY unset)";
    for (const char* tool : {"ffmpeg", "zbarimg", "xdotool"})
      if (!have(tool)) GTEST_SKIP() << tool << " missing";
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

    auto vars = box_.variables();
    vars["DISPLAY"] = display_;
    vars["QT_QPA_PLATFORM"] = "xcb";
    vars["WAYLAND_DISPLAY"] = "";
    // The studio's audio stays off the run's shared sound session.
    vars["PIPEWIRE_RUNTIME_DIR"] = "";
    vars["PULSE_SERVER"] = "";
    env_ = environment_with(vars);
  }

  void TearDown() override {
    if (studio_ && studio_->running()) studio_->signal(SIGKILL);
    studio_.reset();
    phone_.reset();
    if (!out_.empty() && !HasFailure()) fs::remove_all(out_);
  }

  std::unique_ptr<Program> start_studio() {
    return std::make_unique<Program>(std::vector<std::string>{VX_DESKTOP_PATH},
                                     env_, out_ / "studio.log");
  }

  // A screenshot of the window's place on the screen (no window manager
  // moves it): kept as PNG under `name`, and its pixels (RGB) returned.
  std::vector<std::uint8_t> screenshot(const std::string& name) {
    const fs::path png = out_ / (std::to_string(++shots_) + "-" + name + ".png");
    const fs::path raw = box_.root() / "shot.rgb";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f x11grab -video_size 1280x720 -i " +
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
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec).filename() != "vx-camera-host")
        continue;
      std::ifstream env(e.path() / "environ", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(env)), {});
      if (text.find(mark + '\0') != std::string::npos)
        out.push_back(std::stoi(pid));
    }
    return out;
  }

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
  int shots_ = 0;
};

TEST_F(StudioRoad, PairedFromTheScreenLiveThenPrivateRaisedAndClosed) {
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
                            auto text = output_of("zbarimg --raw -q " +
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

  // Ctrl+Shift+P as keys pressed on the window: the phone is told to pause
  // and the preview is covered; again, and it comes back.
  ASSERT_TRUE(key(*window, "ctrl+shift+p"));
  EXPECT_TRUE(phone_->wait_line("paused: 1", 15s)) << phone_->transcript();
  EXPECT_TRUE(shots_until("private", [](const auto& rgb) {
    return clip_pixels(rgb) < kAbsentPixels;
  }));
  ASSERT_TRUE(key(*window, "ctrl+shift+p"));
  EXPECT_TRUE(phone_->wait_line("paused: 0", 15s)) << phone_->transcript();
  EXPECT_TRUE(shots_until("public", [](const auto& rgb) {
    return clip_pixels(rgb) > kShownPixels;
  }));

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
