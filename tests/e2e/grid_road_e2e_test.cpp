// Four phones in the grid through the studio's controller, the real core and
// the real plug-in library on the headless engine; one phone ends its
// session mid-stream. The telemetry poll is driven tick by tick here, so
// "the next tick" is exact: that tick clears the phone's slot in the
// plug-in and sends the layout the core settled on, and the frame ring and
// vx-camera-host (the camera server of the test's registry hives) show the
// three quadrants left.
// Starts a receiver with its beacon: runs in the private test namespace only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "app/bridge/nuvic.h"
#include "platform/embedding/headless_engine.h"
#include "plugin/ring/ring_test_support.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/numbered_clips.h"
#include "tests/e2e/phone_process.h"
#include "tests/e2e/slot_frames.h"
#include "tests/e2e/studio_app.h"
#include "tests/e2e/test_hives.h"
#include "tests/e2e/y4m_frames.h"
#include "vcam/ring/frame_ring_reader.h"

namespace vx_test {
namespace {

namespace fs = std::filesystem;
using app::controller::DesktopStudioController;
using namespace numbered;

// The phones the core holds, asked through the bridge without the
// controller.
std::size_t core_devices() {
  auto api = app::bridge::VantorelixNuvic::instance().api();
  if (!api) return 0;
  auto list = (*api)->getConnectedDevices();
  return list ? list->size() : 0;
}

class GridRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
    ASSERT_TRUE(own_network());
    ASSERT_TRUE(hives_.register_camera_server(VX_REGSVR_PATH, VX_VCAM_COM_PATH));
    // The clips are made while the studio starts.
    clips_dir_ = temp_dir("grid-clips");
    clip_maker_ = std::thread([this] { clips_ = make_clips(clips_dir_, 4); });

    engine_ = std::make_unique<platform::embedding::HeadlessEngine>();
    ASSERT_TRUE(register_texture_plugin(engine_->engine()));
    texture_ = std::make_shared<RecordingTexture>(
        std::make_shared<app::texture::MethodChannelVxTexture>(engine_->messenger()));
    // The poll's own timer never fires in the test's time; each tick is
    // run by hand.
    controller_ = std::make_unique<DesktopStudioController>(
        studio_services(engine_->messenger(), updates_, texture_),
        app::controller::StudioTimings{3'600'000, 50});
  }

  void TearDown() override {
    if (clip_maker_.joinable()) clip_maker_.join();
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0);
    }
    phones_.clear();
    controller_.reset();
    engine_.reset();
    EXPECT_EQ(updates_->calls, 0) << "the update service was asked";
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    return loop_until(done, timeout, [this] { engine_->RunPending(); });
  }

  void tick() {
    auto t = controller_->telemetryTick();
    ASSERT_TRUE(until([&] { return t.done(); })) << "the tick never ended";
  }
  // Lets the engine and the event loop run for a while.
  void pause(std::chrono::milliseconds ms) {
    until([] { return false; }, ms);
  }

  // Reads the ring's newest grid pictures until `wanted` of them are the
  // grid of `clips` (by quadrant, -1 for none), each compared byte for byte.
  bool ring_shows(std::array<int, 4> clips, int wanted) {
    int matched = 0;
    std::uint64_t last = 0;
    return until([&] {
      plugin::ring::FrameRingSlotHeader h{};
      if (!reader_.ReadLatestRingFrame(h, frame_, 0)) return false;
      if (h.width != kCanvasW || h.height != kCanvasH || h.sequence == last) return false;
      last = h.sequence;
      const auto expected = expected_grid(frame_, clips);
      if (expected && frame_ == *expected) ++matched;
      return matched >= wanted;
    }, 30s);
  }

  std::size_t devices() const { return controller_->state().connectedDevices.size(); }

  fs::path clips_dir_;
  std::vector<fs::path> clips_;
  std::thread clip_maker_;
  plugin::ring::testing::PrivateRing ring_;
  TestHives hives_{ring_.program_data() / "hives"};
  std::unique_ptr<platform::embedding::HeadlessEngine> engine_;
  std::shared_ptr<RecordingTexture> texture_;
  std::shared_ptr<OfflineUpdates> updates_ = std::make_shared<OfflineUpdates>();
  std::unique_ptr<DesktopStudioController> controller_;
  std::vector<std::unique_ptr<PhoneProcess>> phones_;
  std::unique_ptr<ChildProcess> host_;
  vcam::ring::FrameRingReader reader_;
  Bytes frame_;
};

TEST_F(GridRoad, APhoneThatEndsItsSessionLeavesItsQuadrantOnTheNextTick) {
  DesktopStudioController& c = *controller_;
  auto boot = c.bootstrap();
  ASSERT_TRUE(until([&] { return boot.done(); }, 60s));
  ASSERT_FALSE(c.state().errorMessage.has_value()) << c.state().errorMessage->toStdString();
  ASSERT_TRUE(c.state().pairingQr.has_value());
  const std::string qr = c.state().pairingQr->qrPayload.toStdString();

  // The camera host reads the ring from the start; its frames wait in its
  // output until the end.
  host_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      VX_CAMERA_HOST_PATH, "--y4m", "-", "--format", "1280x720@30"});
  ASSERT_TRUE(host_->started());
  ASSERT_EQ(host_->ReadLine(30s), "YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420mpeg2");

  // Four phones at once; each takes the slot the core gives it.
  clip_maker_.join();
  ASSERT_EQ(clips_.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    phones_.push_back(
        pair_and_stream(qr, "Grid Phone " + std::to_string(k), clips_[k], temp_dir("grid-phone")));
    ASSERT_TRUE(phones_.back()->started());
  }
  for (auto& p : phones_) {
    ASSERT_TRUE(until([&] { return p->wait_line("connected: Streaming", 0ms).has_value(); }, 60s))
        << p->transcript();
  }
  for (int i = 0; i < 50 && devices() < 4; ++i) {
    tick();
    pause(50ms);
  }
  ASSERT_EQ(devices(), 4u);
  // Which clip each slot shows, by the phones' names.
  std::array<int, 4> clips = {-1, -1, -1, -1};
  for (const auto& d : c.state().connectedDevices) {
    const std::string name = d.deviceName.toStdString();
    ASSERT_EQ(name.rfind("Grid Phone ", 0), 0u) << name;
    ASSERT_TRUE(d.slot >= 0 && d.slot < 4) << d.slot;
    clips[d.slot] = std::stoi(name.substr(11));
  }
  ASSERT_EQ(std::count(clips.begin(), clips.end(), -1), 0);

  auto grid = c.setMultiCamLayout(QStringLiteral("grid"));
  ASSERT_TRUE(until([&] { return grid.done(); }));
  ASSERT_TRUE(c.state().session.has_value());
  EXPECT_EQ(c.state().session->layoutMode.toStdString(), "grid");
  ASSERT_FALSE(texture_->calls.empty());
  EXPECT_EQ(texture_->calls.back(), "setMultiCamLayout grid 0 1");
  ASSERT_TRUE(ring_shows(clips, 3)) << "the ring never showed the four quadrants";

  // The phone in slot 0, the primary, ends its session. Until the app hears
  // of it its last picture stays in the grid.
  texture_->calls.clear();
  PhoneProcess& leaving = *phones_[clips[0]];
  leaving.signal(SIGTERM);
  EXPECT_EQ(leaving.wait_exit(), 0) << leaving.transcript();
  ASSERT_TRUE(ring_shows(clips, 2)) << "slot 0's picture left before the app cleared it";

  // Once the core has let the phone go, the next tick clears its slot, then
  // sends the primary and second camera the core moved on to.
  ASSERT_TRUE(until([] { return core_devices() == 3; })) << "the core kept the phone";
  EXPECT_TRUE(texture_->calls.empty()) << texture_->calls.front();
  tick();
  ASSERT_EQ(devices(), 3u);
  EXPECT_EQ(texture_->calls,
            (std::vector<std::string>{"clearSlotFrame 0", "setMultiCamLayout grid 1 2"}));
  EXPECT_EQ(c.state().session->activeCameraSlot, 1);
  EXPECT_EQ(c.state().session->secondaryCameraSlot, 2);
  clips[0] = -1;
  ASSERT_TRUE(ring_shows(clips, 3)) << "the ring never showed three quadrants";

  // The next tick sends nothing more.
  texture_->calls.clear();
  tick();
  EXPECT_TRUE(texture_->calls.empty());

  // The camera shows the same three quadrants, once the pictures it held
  // back from before have gone by.
  int shown = 0;
  for (int i = 0; i < 90 && shown < 3; ++i) {
    const Bytes f = NextY4mFrame(*host_, kCanvasW, kCanvasH);
    ASSERT_FALSE(f.empty());
    const auto expected = expected_grid(f, clips);
    shown += expected && f == *expected;
  }
  EXPECT_EQ(shown, 3) << "the camera never showed the three quadrants";
}

}  // namespace
}  // namespace vx_test

VX_STUDIO_TEST_MAIN("grid-road")
