/*
 * Drives a DesktopStudioController through recording fakes and checks both the calls it makes and
 * the state it ends with. The core and plug-in fakes write into one shared journal, so an expected
 * list also fixes the order between the two. A test sets what the fakes will answer, runs an
 * action, checks that its task is done where that matters, then compares the journal and state().
 * The update and preference fakes keep plain counters and values instead. Ticks are called by
 * hand; only the pattern test runs the event loop.
 */
#include "app/controller/desktop_studio_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <map>
#include <set>

#include "app/controller/studio_test_fakes.h"

namespace app::controller {
namespace {
using namespace fakes;

class ControllerTest : public ::testing::Test {
 protected:
  // The secondary slot is 1 in the single layout, which is where the "single 0 1" in the start-up
  // calls comes from. Tests change these fakes in place, since the controller holds the same
  // shared objects.
  ControllerTest() {
    core_ = std::make_shared<FakeCore>(j_);
    tex_ = std::make_shared<FakeTexture>(j_);
    updates_ = std::make_shared<FakeUpdates>();
    prefs_ = std::make_shared<FakePrefs>();
    core_->session.layoutMode = QStringLiteral("single");
    core_->session.secondaryCameraSlot = 1;
  }
  // Both intervals default to a minute so that no timer interferes with a test. Calling this again
  // builds the new controller first and then destroys the old one, whose teardown calls land in
  // the same journal.
  DesktopStudioController& make(StudioTimings t = {60'000, 60'000}) {
    c_ = std::make_unique<DesktopStudioController>(StudioServices{core_, tex_, updates_, prefs_}, t);
    return *c_;
  }
  DesktopStudioController& booted() {
    auto& c = make();
    auto b = c.bootstrap();
    EXPECT_TRUE(b.done());
    // Drops the start-up calls, and with them the teardown of a controller that make() replaced,
    // so a test sees only what it causes itself.
    j_.calls.clear();
    return c;
  }
  // Qt timers fire only while an event loop runs, so a plain sleep would not let the pattern
  // advance.
  static void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }

  // Declared first so that it is destroyed last: the core and texture fakes keep a reference to
  // it.
  Journal j_;
  std::shared_ptr<FakeCore> core_;
  std::shared_ptr<FakeTexture> tex_;
  std::shared_ptr<FakeUpdates> updates_;
  std::shared_ptr<FakePrefs> prefs_;
  // Declared last so that it is destroyed first, while the journal its teardown calls write to
  // still exists.
  std::unique_ptr<DesktopStudioController> c_;
};

TEST_F(ControllerTest, BootstrapRunsItsStepsInOrderOnce) {
  tex_->audio = {{"speakers", "Speakers", false}, {"studio_cable", "Studio Cable Input", true}};
  auto& c = make();
  auto b = c.bootstrap();
  ASSERT_TRUE(b.done());
  // Values pass from one step to the next: 48291 is the port startReceiver answered, and 7 is the
  // id from createPreviewTexture, which attachLiveVideoSink then receives. The core is read in
  // full before the first plug-in call.
  EXPECT_EQ(j_.calls, (std::vector<std::string>{
                          "initCore Vantorelix Studio", "startReceiver", "createPairingQr 48291",
                          "getSessionStatus", "getStudioFx", "getMultiCamSlots", "getConnectedDevices",
                          "getPendingConnectionRequests", "getTrustedDevices", "getAutoAcceptTrusted",
                          "scanUsbPhones", "plugin.getBackendName", "plugin.createPreviewTexture",
                          "plugin.attachLiveVideoSink 7", "plugin.setMultiCamLayout single 0 1",
                          "plugin.setWatermarkEnabled false", "plugin.setPrivacyShutter false",
                          "plugin.setMirrorHorizontal false", "plugin.setStudioFx Neutral zoom=1",
                          "plugin.listAudioOutputDevices", "plugin.getVirtualCameraDriverStatus",
                          "plugin.setVirtualCameraEnabled true"}));
  const auto& s = c.state();
  EXPECT_TRUE(s.initialized);
  EXPECT_EQ(s.textureBackend, QStringLiteral("backend"));
  EXPECT_EQ(s.textureId, std::optional<std::int64_t>(7));
  // The second device wins over the first because its flag is true.
  EXPECT_EQ(s.selectedAudioDeviceId, QStringLiteral("studio_cable"));
  EXPECT_TRUE(s.audioOutputActive);
  // This is the fake's answer to setVirtualCameraEnabled, the last call of the start-up.
  EXPECT_EQ(s.statusBanner, std::optional<QString>(QStringLiteral("camera text")));
  // The state starts with true, so false here shows that the stored preference was loaded; it is
  // also why no update check ran.
  EXPECT_FALSE(s.autoUpdateCheck);
  EXPECT_EQ(updates_->checks, 0);
  EXPECT_TRUE(c.patternRunning());
  EXPECT_TRUE(c.telemetryRunning());

  // A second bootstrap on an initialized controller must not start the receiver or create a
  // texture again.
  j_.calls.clear();
  auto again = c.bootstrap();
  EXPECT_TRUE(j_.calls.empty());
}

TEST_F(ControllerTest, BootstrapFailures) {
  {  // the core fails: the error, no plug-in set-up, no timers
    j_.failing = {"startReceiver"};
    auto& c = make();
    auto b = c.bootstrap();
    // A failed start still counts as initialized; the failure shows in errorMessage only.
    EXPECT_TRUE(c.state().initialized);
    EXPECT_EQ(c.state().errorMessage,
              std::optional<QString>(QStringLiteral("Failed to initialize Vantorelix core: startReceiver failed")));
    EXPECT_TRUE(j_.named("plugin.").empty());
    EXPECT_FALSE(c.telemetryRunning());
  }
  {  // no plug-in: the fallback text, no texture, no pattern; the poll runs
    // Empties both the calls and the failing names. The fakes refer to this same object, so they
    // see the reset at once.
    j_ = {};
    tex_->missing = true;
    auto& c = make();
    auto b = c.bootstrap();
    EXPECT_EQ(c.state().textureBackend, QStringLiteral("Preview fallback (no native texture registrar active)"));
    EXPECT_FALSE(c.state().textureId.has_value());
    EXPECT_FALSE(c.patternRunning());
    EXPECT_TRUE(c.telemetryRunning());
    // The session is read before the plug-in is first asked, so a missing plug-in does not cost
    // the core's values.
    EXPECT_TRUE(c.state().session.has_value());
    tex_->missing = false;
  }
  {  // a failure after the texture: its id is kept, the audio values fall back
    j_ = {};
    // This call comes after the texture was created and attached but before the audio devices are
    // listed. That is why the id 7 stays while the device list is empty, although the fake has a
    // cable to offer.
    j_.failing = {"plugin.setMirrorHorizontal"};
    tex_->audio = {{"studio_cable", "Cable", true}};
    auto& c = make();
    auto b = c.bootstrap();
    EXPECT_EQ(c.state().textureId, std::optional<std::int64_t>(7));
    EXPECT_TRUE(c.state().audioDevices.empty());
    EXPECT_FALSE(c.state().audioOutputActive);
    EXPECT_FALSE(c.patternRunning());
  }
}

TEST_F(ControllerTest, AudioDeviceChoiceAtStartUp) {
  // Each row gives the device list, the id to be selected and whether audio output counts as
  // active. With no device flagged, the first one is selected but stays inactive; with two
  // flagged, the first flagged one, "cable", is taken.
  const struct {
    std::vector<AudioOutputDevice> devices;
    const char* selected;
    bool active;
  } cases[] = {
      {{}, "", false},
      {{{"a", "A", false}, {"b", "B", false}}, "a", false},
      {{{"a", "A", false}, {"cable", "Cable", true}, {"cable2", "Cable 2", true}}, "cable", true},
  };
  for (const auto& cs : cases) {
    tex_->audio = cs.devices;
    auto& c = make();
    auto b = c.bootstrap();
    EXPECT_EQ(c.state().selectedAudioDeviceId, QString::fromLatin1(cs.selected));
    EXPECT_EQ(c.state().audioOutputActive, cs.active);
  }
}

TEST_F(ControllerTest, TelemetryTickClearsLeftSlotsResendsLayoutAndRulesThePattern) {
  auto& c = booted();
  // Phones in slots 0 and 2 with 10 frames received: the pattern has to give way to the video.
  core_->devices = {device(0), device(2)};
  core_->session.videoFramesReceived = 10;
  auto t1 = c.telemetryTick();
  EXPECT_FALSE(c.patternRunning()) << "video flows from a connected phone";
  EXPECT_TRUE(j_.named("plugin.setMultiCamLayout").empty()) << "the layout did not change";
  EXPECT_EQ(c.state().connectedDevices.size(), 2u);

  j_.calls.clear();
  // Slot 0 is gone from the list, so its last frame is cleared, and the active slot moved from 0
  // to 2, so the layout is sent again as "single 2 1". The clearing comes first.
  core_->devices = {device(2)};
  core_->session.activeCameraSlot = 2;
  auto t2 = c.telemetryTick();
  EXPECT_EQ(j_.named("plugin."), (std::vector<std::string>{"plugin.clearSlotFrame 0",
                                                             "plugin.setMultiCamLayout single 2 1"}));

  j_.calls.clear();
  core_->devices.clear();
  core_->session.videoFramesReceived = 0;
  auto t3 = c.telemetryTick();
  EXPECT_EQ(j_.named("plugin."), (std::vector<std::string>{"plugin.clearSlotFrame 2"}));
  EXPECT_TRUE(c.patternRunning()) << "the last phone left; the pattern is back";

  j_.calls.clear();
  // The slot read fails while the core already lists a phone in slot 1. The list must stay empty,
  // as the tick before left it, rather than be replaced in part.
  j_.failing = {"getMultiCamSlots"};
  core_->devices = {device(1)};
  auto t4 = c.telemetryTick();
  EXPECT_TRUE(c.state().connectedDevices.empty()) << "a failed tick replaces nothing";

  // Several phones gone at once: each slot cleared once, in slot order,
  // whatever the order of the list.
  j_.failing.clear();
  // Slots 1, 2 and 3 are in use, with 1 listed twice. When only 2 remains, the slots that left are
  // 1 and 3, and the duplicate must not clear slot 1 a second time.
  core_->devices = {device(3), device(1), device(2), device(1)};
  auto t5 = c.telemetryTick();
  j_.calls.clear();
  core_->devices = {device(2)};
  auto t6 = c.telemetryTick();
  EXPECT_EQ(j_.named("plugin.clearSlotFrame"),
            (std::vector<std::string>{"plugin.clearSlotFrame 1", "plugin.clearSlotFrame 3"}));
  EXPECT_EQ(c.state().connectedDevices.size(), 1u);
}

// A tick whose session read waits while newer values are stored: when it
// ends it keeps them, and it still lands after a change it does not read.
TEST_F(ControllerTest, ATickKeepsWhatWasStoredWhileItRead) {
  // meanwhile runs while the tick waits for its session; port and frames are what the state must
  // hold once the tick has ended. The held answer carries port 48291 and 1 frame, so an empty port
  // or 2 frames shows that the newer value survived.
  const struct {
    const char* name;
    std::function<void(DesktopStudioController&)> meanwhile;
    std::optional<std::int64_t> port;
    std::int64_t frames;
  } cases[] = {
      {"the receiver stopped",
       [](auto& c) {
         auto stop = c.toggleReceiver();
         EXPECT_TRUE(stop.done());
       },
       std::nullopt, 1},
      {"a later tick",
       [this](auto& c) {
         core_->session.videoFramesReceived = 2;
         auto later = c.telemetryTick();
         EXPECT_TRUE(later.done());
       },
       48291, 2},
      {"only what the poll does not read", [](auto& c) { c.toggleRuleOfThirds(); }, 48291, 1},
  };
  for (const auto& cs : cases) {
    // The core fake is shared by the rows, so the count an earlier row left is reset before the
    // controller starts.
    core_->session.videoFramesReceived = 0;
    auto& c = booted();
    core_->session.videoFramesReceived = 1;
    // Only the next read is held. Reads made by meanwhile go straight through, which lets a later
    // tick finish before this one.
    core_->holdSessionReads = 1;
    auto tick = c.telemetryTick();
    ASSERT_EQ(core_->heldSessionReads.size(), 1u) << cs.name;
    cs.meanwhile(c);
    // Releasing the read lets the tick run on to its end, with the session as it was when the read
    // started.
    core_->heldSessionReads.front()();
    // The next row expects exactly one held read again.
    core_->heldSessionReads.clear();
    ASSERT_TRUE(tick.done()) << cs.name;
    ASSERT_TRUE(c.state().session.has_value()) << cs.name;
    EXPECT_EQ(c.state().session->receiverPort, cs.port) << cs.name;
    EXPECT_EQ(c.state().session->videoFramesReceived, cs.frames) << cs.name;
  }
}

TEST_F(ControllerTest, ThePatternCountsFromOneAndStandsStillBehindThePrivacyShutter) {
  // The second interval is the pattern's; 5 ms gives it several chances to fire within the 40 ms
  // spin.
  auto& c = make({60'000, 5});
  auto b = c.bootstrap();
  spin(40);
  auto frames = j_.named("plugin.presentTestFrame");
  ASSERT_FALSE(frames.empty());
  // Texture id 7, then the frame number, which starts at 1. Only the first frame is checked, as
  // the number of frames depends on timing.
  EXPECT_EQ(frames[0], "plugin.presentTestFrame 7 1");
  core_->session.privacyShutter = false;
  auto on = c.togglePrivacyShutter();
  ASSERT_TRUE(c.state().session->privacyShutter);
  // Counted after the shutter closed, so any frame sent during the next spin would show as a
  // difference.
  const auto sent = j_.named("plugin.presentTestFrame").size();
  spin(40);
  EXPECT_EQ(j_.named("plugin.presentTestFrame").size(), sent);
}

TEST_F(ControllerTest, ActionsCallInTheirOrderAndReportFailuresWhereTheySay) {
  auto& c = booted();
  // The rows share one controller and build on each other. Start-up leaves single 0 1; choosing
  // secondary 2 gives pip 0 2; choosing 0, the primary, swaps them to pip 2 0; selecting camera 1
  // at the end gives pip 1 0. Reordering the rows changes the expected calls.
  const struct {
    const char* name;
    std::function<async::Task<void>(DesktopStudioController&)> act;
    std::vector<std::string> calls;
  } cases[] = {
      {"secondary in single turns on pip", [](auto& c) { return c.selectSecondaryCameraSlot(2); },
       {"setMultiCamLayout pip 0 2", "plugin.setMultiCamLayout pip 0 2", "getMultiCamSlots", "getConnectedDevices"}},
      {"the primary as secondary swaps", [](auto& c) { return c.selectSecondaryCameraSlot(0); },
       {"setMultiCamLayout pip 2 0", "plugin.setMultiCamLayout pip 2 0", "getMultiCamSlots", "getConnectedDevices"}},
      {"disconnect clears before the layout", [](auto& c) { return c.disconnectDevice(3); },
       {"disconnectConnectedDevice 3", "plugin.clearSlotFrame 3", "plugin.setMultiCamLayout pip 2 0",
        "getMultiCamSlots", "getConnectedDevices"}},
      {"only the zoom goes to the core", [](auto& c) { return c.updateFx({.zoom = 2.0}); },
       {"updateStudioFx zoom ", "plugin.setStudioFx Neutral zoom=2"}},
      {"mirror: plug-in first", [](auto& c) { return c.toggleMirror(); },
       {"plugin.setMirrorHorizontal true", "updateStudioControl mirror "}},
      {"mic with an unknown device", [](auto& c) { return c.toggleVirtualMic(); },
       {"plugin.setAudioOutputConfig true  Default Output", "updateStudioControl mic "}},
      {"audio device while on", [](auto& c) { return c.selectAudioOutputDevice(QStringLiteral("gone")); },
       {"plugin.setAudioOutputConfig true gone Audio Output"}},
      {"camera slot", [](auto& c) { return c.selectCameraSlot(1); },
       {"updateStudioControl slot ", "getMultiCamSlots", "getConnectedDevices", "plugin.setMultiCamLayout pip 1 0"}},
  };
  for (const auto& cs : cases) {
    // Each row is compared with the whole journal, so an extra call fails it as much as a missing
    // one.
    j_.calls.clear();
    auto t = cs.act(c);
    ASSERT_TRUE(t.done()) << cs.name;
    EXPECT_EQ(j_.calls, cs.calls) << cs.name;
  }
  EXPECT_TRUE(c.state().audioOutputActive);

  // Banner actions and error actions.
  j_.failing = {"setMultiCamLayout"};
  auto l = c.setMultiCamLayout(QStringLiteral("grid"));
  EXPECT_EQ(c.state().statusBanner, std::optional<QString>(QStringLiteral("setMultiCamLayout failed")));
  EXPECT_FALSE(c.state().errorMessage.has_value());
  j_.failing = {"disconnectConnectedDevice"};
  auto d = c.disconnectDevice(0);
  EXPECT_EQ(c.state().errorMessage, std::optional<QString>(QStringLiteral("disconnectConnectedDevice failed")));
  j_.failing.clear();
  auto ok = c.refreshQrCode();
  EXPECT_FALSE(c.state().errorMessage.has_value()) << "a successful action clears the error";
  EXPECT_EQ(c.state().statusBanner,
            std::optional<QString>(QStringLiteral("Generated fresh single-use 5-minute pairing nonce.")));
}

TEST_F(ControllerTest, TextsOfTheSmallerActions) {
  auto& c = booted();
  // The title comes back from the core fake's loadCubeLut and is passed on to the plug-in, whose
  // call is the last one.
  auto lut = c.applyPresetLut(QStringLiteral("Warm Cinema"), QStringLiteral("cube"));
  EXPECT_EQ(c.state().statusBanner, std::optional<QString>(QStringLiteral("Applied 3D LUT: Warm Cinema")));
  EXPECT_EQ(j_.calls.back(), "plugin.setStudioFx Warm Cinema zoom=1");

  auto none = c.scanUsbDevices();
  EXPECT_EQ(c.state().statusBanner,
            std::optional<QString>(QStringLiteral("No USB phones detected (plug in Android/iOS USB cable or enable USB tethering).")));
  core_->usb = {{"Android", "Pixel"}, {"iOS", "iPhone"}};
  auto two = c.scanUsbDevices();
  EXPECT_EQ(c.state().statusBanner,
            std::optional<QString>(QStringLiteral("Detected 2 USB device(s) ready for < 28 ms cable handoff.")));

  auto driver = c.registerVirtualCameraDriver();
  // Registering the driver ends by telling the core that the virtual camera is on, and the session
  // the core answers with is the one in the state.
  EXPECT_EQ(j_.calls.back(), "updateStudioControl vcam ");
  EXPECT_TRUE(c.state().session->virtualCameraActive);

  auto latest = c.checkForUpdateNow();
  EXPECT_EQ(c.state().statusBanner, std::optional<QString>(QStringLiteral("You are on the latest version.")));
  // Until now the fake had no update to offer, which gave the "latest version" text; the same
  // check now finds 1.2.0.
  updates_->offer = DesktopUpdateInfo{"1.2.0", "https://x/y.exe", QString(64, 'a'), 1, true};
  auto found = c.checkForUpdateNow();
  EXPECT_EQ(c.state().statusBanner, std::optional<QString>(QStringLiteral("Vantorelix Studio v1.2.0 is available.")));
  // The fake keeps the completion callback instead of calling it, so the download stays open until
  // the test ends it through pendingDownload.
  auto first = c.downloadAndInstallUpdate();
  EXPECT_TRUE(c.state().updateDownloading);
  auto second = c.downloadAndInstallUpdate();
  EXPECT_EQ(updates_->downloads, 1) << "no second download while one runs";
  updates_->pendingDownload(QStringLiteral("Verified"));
  EXPECT_TRUE(first.done());
  EXPECT_FALSE(c.state().updateDownloading);
  EXPECT_EQ(c.state().statusBanner, std::optional<QString>(QStringLiteral("Verified")));

  c.setLocaleCode(QStringLiteral("ja"));
  EXPECT_EQ(c.state().localeCode, std::optional<QString>(QStringLiteral("ja")));
  // No value has to empty the field, although an absent localeCode in a StudioStateChange would
  // keep it.
  c.setLocaleCode(std::nullopt);
  EXPECT_FALSE(c.state().localeCode.has_value());
  auto off = c.setAutoUpdateCheck(false);
  EXPECT_TRUE(c.state().updateDismissed);
  EXPECT_FALSE(prefs_->value);
}

TEST_F(ControllerTest, DestructionSwitchesTheCameraOffAndDisposesThePreview) {
  booted();
  // The journal was cleared after start-up, so the list below is the whole teardown: the camera
  // goes off before the texture it created at start-up, id 7, is disposed.
  c_.reset();
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"plugin.setVirtualCameraEnabled false",
                                                "plugin.disposePreviewTexture 7"}));
}

}  // namespace
}  // namespace app::controller

int main(int argc, char** argv) {
  // The event loop and timers in the tests need an application object, and it has to live until
  // RUN_ALL_TESTS returns.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
