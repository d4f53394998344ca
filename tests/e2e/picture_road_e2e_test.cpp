// The picture road: four vx-phone processes stream lossless clips whose
// frame numbers are drawn in luma blocks to the desktop receiver of this
// process (reached through libvx_ffi.so), whose frame callbacks feed the
// plug-in on the headless engine; what the plug-in publishes is read back
// from the frame ring as the virtual camera reads it, and from vx-camera-host
// (the camera server loaded through the test's registry hives) as Y4M.
// Starts a receiver with its beacon: runs in the private test namespace only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/pairing_qr.h"
#include "core/service/studio_controls.h"
#include "platform/audio/fake_endpoints.h"
#include "platform/embedding/headless_engine.h"
#include "plugin/ring/ring_test_support.h"
#include "plugin/vx_texture_plugin.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/numbered_clips.h"
#include "tests/e2e/phone_process.h"
#include "tests/e2e/slot_frames.h"
#include "tests/e2e/test_hives.h"
#include "tests/e2e/vcam_frames.h"
#include "tests/e2e/y4m_frames.h"
#include "vcam/ring/frame_ring_reader.h"

namespace vx_test {
namespace {

namespace fs = std::filesystem;
namespace svc = core::service;
using platform::embedding::EncodableMap;
using platform::embedding::EncodableValue;
using Bytes = std::vector<std::uint8_t>;

using namespace numbered;

class PictureRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
    ::setenv("LOCALAPPDATA", temp_dir("desk").c_str(), 1);
    ASSERT_TRUE(hives_.register_camera_server(VX_REGSVR_PATH, VX_VCAM_COM_PATH));
    clips_dir_ = temp_dir("clips");
    const auto clips = make_clips(clips_dir_, 4);
    std::copy(clips.begin(), clips.end(), clips_.begin());

    auto desk = svc::CoreState::create("Road Desk", temp_dir("trust").string());
    ASSERT_TRUE(desk) << desk.error();
    desk_ = *desk;
    svc::ReceiverOptions options;
    options.register_mdns = false;
    options.beacon_timing.receive_slice = 50ms;
    options.disconnect_grace = 300ms;
    auto port = svc::start_desktop_receiver(desk_, 0, options);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;

    vx_texture::VxTexturePluginOptions plugin_options;
    plugin_options.audio_endpoints = std::make_shared<platform::audio::FakeEndpoints>(
        std::vector<std::shared_ptr<platform::audio::FakeDevice>>{});
    auto ref = engine_.engine().GetRegistrarForPlugin(vx_texture::kPluginName);
    vx_texture::VxTexturePlugin::AttachToRegistrar(
        platform::embedding::PluginRegistrarManager::GetInstance()->GetRegistrar(ref),
        std::move(plugin_options));
  }

  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0);
    }
    phones_.clear();
    if (desk_) {
      EXPECT_TRUE(svc::stop_desktop_receiver(desk_));
    }
  }

  EncodableValue call(const std::string& method, EncodableMap args = {}) {
    std::optional<EncodableValue> reply;
    channel_.InvokeMethod(method, EncodableValue(std::move(args)),
                          std::make_unique<platform::embedding::MethodResultFunctions>(
                              [&](const EncodableValue& v) { reply = v; }, nullptr, nullptr));
    EXPECT_TRUE(engine_.RunUntil([&] { return reply.has_value(); }, 10s)) << method;
    return reply.value_or(EncodableValue());
  }

  // Starts phone `slot` and waits until it streams; phones take the lowest
  // free slot, so started in order each gets its own number.
  void start_phone(int slot, const std::string& qr) {
    phones_.push_back(
        pair_and_stream(qr, "Road Phone " + std::to_string(slot), clips_[slot], temp_dir("phone")));
    ASSERT_TRUE(phones_.back()->started());
    ASSERT_TRUE(phones_.back()->wait_line("connected: Streaming", 20s))
        << phones_.back()->transcript();
  }

  // The camera host, its 1280x720 Y4M stream on its output.
  void start_host() {
    host_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        VX_CAMERA_HOST_PATH, "--y4m", "-", "--format", "1280x720@30"});
    ASSERT_TRUE(host_->started());
    EXPECT_EQ(host_->ReadLine(10s), "YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420mpeg2");
  }

  // Reads the host's frames until `accept` has taken `wanted` of them, at
  // most `limit` frames.
  bool host_until(const std::function<bool(const Bytes&)>& accept, int wanted, int limit = 90) {
    int taken = 0;
    for (int i = 0; i < limit && taken < wanted; ++i) {
      const Bytes f = NextY4mFrame(*host_, 1280, 720);
      if (f.empty()) return false;
      taken += accept(f);
    }
    return taken >= wanted;
  }

  // Reads ring frames as the camera does until `accept` takes one.
  bool read_until(const std::function<bool(const plugin::ring::FrameRingSlotHeader&,
                                           const Bytes&)>& accept,
                  std::chrono::milliseconds timeout = 20s) {
    return eventually([&] {
      engine_.RunPending();
      plugin::ring::FrameRingSlotHeader header{};
      if (!reader_.ReadLatestRingFrame(header, frame_, 0)) return false;
      return accept(header, frame_);
    }, timeout);
  }

  fs::path clips_dir_;
  std::array<fs::path, 4> clips_;
  plugin::ring::testing::PrivateRing ring_;
  TestHives hives_{ring_.program_data() / "hives"};
  std::shared_ptr<svc::CoreState> desk_;
  std::uint16_t port_ = 0;
  platform::embedding::HeadlessEngine engine_;
  platform::embedding::MethodChannel channel_{engine_.messenger(), vx_texture::kTextureChannelName};
  std::vector<std::unique_ptr<PhoneProcess>> phones_;
  std::unique_ptr<ChildProcess> host_;
  vcam::ring::FrameRingReader reader_;
  Bytes frame_;
};

TEST_F(PictureRoad, FourPhonesThroughTheRing) {
  call("setWatermarkEnabled", {{EncodableValue("enabled"), EncodableValue(false)}});
  const EncodableValue texture = call("createPreviewTexture");
  ASSERT_NE(texture.get_if<std::int64_t>(), nullptr);
  ASSERT_EQ(call("attachLiveVideoSink", {{EncodableValue("textureId"), texture}}),
            EncodableValue(true));

  auto qr = svc::create_pairing_qr(*desk_, port_);
  ASSERT_TRUE(qr) << qr.error();
  for (int s = 0; s < 4; ++s) start_phone(s, qr->qr_payload);

  // Single: slot 0's decoded pictures, byte for byte.
  std::vector<int> seen;
  ASSERT_TRUE(read_until([&](const auto& h, const Bytes& f) {
    if (h.width != W || h.height != H || h.stride != W) return false;
    const auto n = frame_number(f.data(), W, W, H);
    EXPECT_TRUE(n.has_value());
    if (!n) return false;
    EXPECT_EQ(first_difference(f, reference_frame(0, *n), W, H), "") << "frame " << *n;
    if (std::find(seen.begin(), seen.end(), *n) == seen.end()) seen.push_back(*n);
    return seen.size() >= 5;
  })) << seen.size() << " distinct frames";

  // The camera shows them scaled to 1280x720 by nearest neighbour.
  start_host();
  ASSERT_TRUE(host_until([](const Bytes& f) {
    const auto n = frame_number(f.data(), 1280, 1280, 720);
    return n && f == ScaledNearest(reference_frame(0, *n), W, H, 1280, 720);
  }, 5)) << "the camera never showed slot 0's pictures";

  // Grid, in the core and the plug-in: each quadrant its slot's picture
  // scaled by nearest neighbour.
  ASSERT_TRUE(svc::set_multi_cam_layout(desk_, "grid", std::nullopt, std::nullopt));
  call("setMultiCamLayout", {{EncodableValue("layoutMode"), EncodableValue("grid")}});
  int checked = 0;
  ASSERT_TRUE(read_until([&](const auto& h, const Bytes& f) {
    if (h.width != 1280 || h.height != 720) return false;
    const auto expected = expected_grid(f);
    if (!expected) return false;  // a slot not streaming there yet
    EXPECT_EQ(first_difference(f, *expected, 1280, 720), "");
    return ++checked >= 3;
  }));
  ASSERT_TRUE(host_until([](const Bytes& f) {
    const auto expected = expected_grid(f);
    return expected && f == *expected;
  }, 5)) << "the camera never showed the grid";

  // Privacy: the slate, and the camera reads nothing.
  call("setPrivacyShutter", {{EncodableValue("enabled"), EncodableValue(true)}});
  {
    plugin::ring::testing::RingBytes bytes(ring_.file());
    EXPECT_EQ(bytes.header().privacy, 1u);
    EXPECT_TRUE(bytes.slot_filled(bytes.header().latest_slot, 1280 * 720, 16));
    plugin::ring::FrameRingSlotHeader header{};
    EXPECT_FALSE(reader_.ReadLatestRingFrame(header, frame_, 0));
  }
  EXPECT_TRUE(host_until([](const Bytes& f) { return IsSlate(f, 1280, 720); }, 5))
      << "the camera never showed the slate";
  call("setPrivacyShutter", {{EncodableValue("enabled"), EncodableValue(false)}});
  ASSERT_TRUE(read_until([](const auto& h, const Bytes&) { return h.width == 1280; }));

  // The phones go and the app clears their slots: the ring is empty, so the
  // camera shows its placeholder.
  for (auto& p : phones_) p->signal(SIGKILL);
  for (auto& p : phones_) p->wait_exit();
  for (int s = 0; s < 4; ++s) {
    call("clearSlotFrame", {{EncodableValue("slotIndex"), EncodableValue(s)}});
  }
  engine_.RunPending();
  plugin::ring::FrameRingSlotHeader header{};
  EXPECT_FALSE(reader_.ReadLatestRingFrame(header, frame_, 0));
  plugin::ring::testing::RingBytes bytes(ring_.file());
  EXPECT_EQ(bytes.header().sequence, 0u);
  EXPECT_TRUE(host_until([](const Bytes& f) { return IsPlaceholder(f, 1280, 720); }, 5))
      << "the camera never showed its placeholder";
}

}  // namespace
}  // namespace vx_test
