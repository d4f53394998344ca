// The studio's own road on the headless engine: the controller starts the
// real core through the studio's loader and the real plug-in library
// registered through its C export; the preview's pixels are pulled from the
// texture as the engine's raster thread pulls them. A vx-phone process asks
// to join without the offer's nonce, the poll brings its request, the answer
// admits it, and its pictures replace the test pattern.
// Starts a receiver with its beacon: runs in the private test namespace only.
#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "core/crypto/device_identity.h"
#include "core/crypto/pairing_offer.h"
#include "platform/embedding/headless_engine.h"
#include "plugin/ring/ring_test_support.h"
#include "tests/e2e/numbered_clips.h"
#include "tests/e2e/phone_process.h"
#include "tests/e2e/slot_frames.h"
#include "tests/e2e/studio_app.h"
#include "tests/e2e/test_hives.h"

namespace vx_test {
namespace {

namespace fs = std::filesystem;
using app::controller::DesktopStudioController;
using platform::embedding::DrawnFrame;
using namespace numbered;

// The test pattern's sweep: a band 12 columns wide that moves 6 columns a
// frame. Its first column on the middle row, or nullopt when the row does
// not hold exactly one such band.
std::optional<std::size_t> sweep_column(const DrawnFrame& f) {
  const std::size_t y = f.height / 2;
  std::set<std::size_t> band;
  for (std::size_t x = 0; x < f.width; ++x) {
    const std::uint8_t* p = &f.rgba[(y * f.width + x) * 4];
    if (p[0] == 56 && p[1] == 189 && p[2] == 248) band.insert(x);
  }
  if (band.size() != 12) return std::nullopt;
  for (std::size_t x : band) {
    if (!band.count((x + f.width - 1) % f.width)) return x;
  }
  return std::nullopt;
}

// The clip's frame number in a preview picture (RGBA), read off the red
// channel of the band's blocks.
std::optional<int> preview_frame_number(const DrawnFrame& f) {
  return frame_number_at(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height),
                         235, 16, [&](std::uint32_t x, std::uint32_t y) -> std::uint8_t {
                           const std::uint8_t r = f.rgba[(std::size_t{y} * f.width + x) * 4];
                           return r > 215 ? 235 : r < 40 ? 16 : 128;
                         });
}

class PreviewRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
    ASSERT_TRUE(own_network());
    engine_ = std::make_unique<platform::embedding::HeadlessEngine>();
    ASSERT_TRUE(register_texture_plugin(engine_->engine()));
    controller_ = std::make_unique<DesktopStudioController>(
        studio_services(engine_->messenger(), updates_), app::controller::StudioTimings{250, 50});
  }

  void TearDown() override {
    // The controller's disposal reaches the plug-in before the engine goes.
    controller_.reset();
    engine_.reset();
    EXPECT_EQ(updates_->calls, 0) << "the update service was asked";
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    return loop_until(done, timeout, [this] { engine_->RunPending(); });
  }

  // The next picture the raster thread pulled from `id` after `after`.
  std::optional<DrawnFrame> drawn(std::int64_t id, std::uint64_t after) {
    std::optional<DrawnFrame> f;
    until([&] {
      f = engine_->textures()->WaitForFrame(id, after, 0ms);
      return f.has_value();
    }, 15s);
    return f;
  }

  plugin::ring::testing::PrivateRing ring_;
  TestHives hives_{ring_.program_data() / "hives"};
  std::unique_ptr<platform::embedding::HeadlessEngine> engine_;
  std::shared_ptr<OfflineUpdates> updates_ = std::make_shared<OfflineUpdates>();
  std::unique_ptr<DesktopStudioController> controller_;
};

TEST_F(PreviewRoad, ThePatternShowsUntilAnApprovedPhoneStreams) {
  DesktopStudioController& c = *controller_;
  auto boot = c.bootstrap();
  ASSERT_TRUE(until([&] { return boot.done(); }, 60s));
  {
    const auto& s = c.state();
    ASSERT_FALSE(s.errorMessage.has_value()) << s.errorMessage->toStdString();
    EXPECT_TRUE(s.initialized);
    EXPECT_FALSE(s.autoUpdateCheck);
    ASSERT_TRUE(s.session.has_value());
    EXPECT_EQ(s.session->receiverPort, std::optional<std::int64_t>(48291));
    EXPECT_EQ(s.textureBackend.toStdString(),
              "Windows Multi-Slot MF H.264/HEVC Decoder & NV12 Compositor -> Win11 "
              "MFCreateVirtualCamera");
    ASSERT_TRUE(s.textureId.has_value());
    EXPECT_TRUE(c.telemetryRunning());
    EXPECT_TRUE(c.patternRunning());
  }

  // The offer parses as the phone parses it, and names this receiver.
  ASSERT_TRUE(c.state().pairingQr.has_value());
  const std::string payload = c.state().pairingQr->qrPayload.toStdString();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto offer = core::crypto::parse_pairing_uri(payload, now);
  ASSERT_TRUE(offer.has_value()) << payload << ": " << offer.error().message;
  EXPECT_GE(offer->expires_at, now + 295);
  EXPECT_LE(offer->expires_at, now + 301);
  std::vector<std::string> endpoints;
  for (const auto& e : offer->endpoints) endpoints.push_back(e.to_text());
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), "127.0.0.1:48291"), endpoints.end())
      << payload;
  const std::string fp = core::crypto::fingerprint_text(offer->fingerprint);

  // The test pattern moves through the preview: the sweep of frames past 0.
  const std::int64_t texture = *c.state().textureId;
  std::optional<DrawnFrame> first = drawn(texture, 0);
  ASSERT_TRUE(first.has_value()) << "no picture was drawn";
  EXPECT_EQ(first->width, 640u);
  EXPECT_EQ(first->height, 360u);
  std::set<std::size_t> sweeps;
  for (std::uint64_t after = first->count; sweeps.size() < 3;) {
    auto f = drawn(texture, after);
    ASSERT_TRUE(f.has_value()) << "the pattern stopped after " << sweeps.size() << " positions";
    const auto x = sweep_column(*f);
    ASSERT_TRUE(x.has_value()) << "picture " << f->count << " is not the test pattern";
    EXPECT_EQ(*x % 2, 0u);
    // Frame 0 is drawn when the texture is made; the controller counts from 1.
    if (*x != 0) sweeps.insert(*x);
    after = f->count;
  }

  // A phone that brings no nonce waits for the user.
  const fs::path home = temp_dir("phone");
  const fs::path clip = make_clip(home, 0);
  PhoneProcess phone({"connect", "--addr", "127.0.0.1:48291", "--fingerprint", fp, "--name",
                      "Road Phone", "--storage", (home / "store").string(), "--video",
                      clip.string(), "--fps", "15", "--loop"},
                     home);
  ASSERT_TRUE(phone.started());
  const auto code = phone.wait_line("verification code: ", 30s);
  ASSERT_TRUE(code) << phone.transcript();
  ASSERT_TRUE(until([&] { return !c.state().pendingRequests.empty(); }))
      << "the poll never brought the request";
  const auto request = c.state().pendingRequests.front();
  EXPECT_EQ(request.deviceName.toStdString(), "Road Phone");
  EXPECT_EQ(request.verificationCode.size(), 4);
  EXPECT_EQ(*code, "verification code: " + request.verificationCode.toStdString() +
                       " \xC2\xB7 " + request.verificationWords.toStdString());
  EXPECT_TRUE(c.state().connectedDevices.empty());

  auto answer = c.respondConnectionRequest(request.requestId, QStringLiteral("allow_once"));
  ASSERT_TRUE(until([&] { return answer.done(); }));
  EXPECT_FALSE(c.state().errorMessage.has_value()) << c.state().errorMessage->toStdString();
  ASSERT_TRUE(until([&] { return phone.wait_line("connected: Streaming", 0ms).has_value(); }))
      << phone.transcript();
  // The poll sees the phone and its frames, and the pattern stops.
  ASSERT_TRUE(until([&] {
    const auto& s = c.state();
    return s.connectedDevices.size() == 1 && s.session && s.session->videoFramesReceived > 0 &&
           !c.patternRunning();
  })) << phone.transcript();
  EXPECT_EQ(c.state().connectedDevices.front().deviceName.toStdString(), "Road Phone");
  EXPECT_EQ(c.state().connectedDevices.front().slot, 0);
  EXPECT_TRUE(c.state().pendingRequests.empty());
  EXPECT_TRUE(c.state().trustedDevices.empty()) << "allowed once, yet trusted";

  // The preview shows the clip's pictures now, frame after frame.
  std::set<int> numbers;
  std::uint64_t after = 0;
  ASSERT_TRUE(until([&] {
    auto f = engine_->textures()->WaitForFrame(texture, after, 0ms);
    if (!f) return false;
    after = f->count;
    if (f->width != W || f->height != H) return false;
    EXPECT_FALSE(sweep_column(*f).has_value()) << "the pattern drew over the phone's picture";
    if (auto n = preview_frame_number(*f)) numbers.insert(*n);
    return numbers.size() >= 3;
  })) << numbers.size() << " clip frames seen in the preview";
}

}  // namespace
}  // namespace vx_test

VX_STUDIO_TEST_MAIN("studio-road")
