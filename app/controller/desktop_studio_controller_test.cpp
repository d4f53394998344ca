#include "app/controller/desktop_studio_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <map>
#include <set>

namespace app::controller {
namespace {

using bridge::CallError;
using bridge::CallResult;
using texture::PlatformError;
using texture::PluginResult;

// Every call the fakes see, in order, as "name args".
struct Journal {
  std::vector<std::string> calls;
  std::set<std::string> failing;  // names whose next calls fail
  bool fails(const std::string& name) const { return failing.count(name) != 0; }
  std::vector<std::string> named(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

template <class T>
CallResult<T> core_result(Journal& j, const std::string& name, std::string args, T value) {
  j.calls.push_back(name + (args.empty() ? "" : " " + args));
  if (j.fails(name)) return bridge::call_error(CallError::Kind::Core, QString::fromStdString(name + " failed"));
  return value;
}

class FakeCore : public client::DesktopCoreClient {
 public:
  explicit FakeCore(Journal& j) : j_(j) {}
  DesktopSessionView session;
  std::vector<client::DesktopConnectedDevice> devices;
  std::vector<client::DesktopUsbPhone> usb;
  DesktopStudioFx fx;

  Op<DesktopCoreSummary> initCore(QString name) override {
    co_return core_result(j_, "initCore", name.toStdString(), DesktopCoreSummary{"1.0.0", "abcdefghijkl", "vcam", "audio"});
  }
  Op<std::int64_t> startReceiver() override {
    session.receiverPort = 48291;
    co_return core_result<std::int64_t>(j_, "startReceiver", "", 48291);
  }
  Op<void> stopReceiver() override {
    session.receiverPort.reset();
    co_return core_result(j_, "stopReceiver", "", 0).map([](int) {});
  }
  Op<DesktopPairingQr> createPairingQr(std::optional<std::int64_t> port) override {
    co_return core_result(j_, "createPairingQr", port ? std::to_string(*port) : "none",
                          DesktopPairingQr{"vx://p1?n=1"});
  }
  Op<DesktopSessionView> getSessionStatus() override { co_return core_result(j_, "getSessionStatus", "", session); }
  Op<std::vector<client::DesktopCameraSlot>> getMultiCamSlots() override {
    co_return core_result(j_, "getMultiCamSlots", "", std::vector<client::DesktopCameraSlot>(4));
  }
  Op<std::vector<client::DesktopConnectedDevice>> getConnectedDevices() override {
    co_return core_result(j_, "getConnectedDevices", "", devices);
  }
  Op<std::vector<client::DesktopTrustedDevice>> getTrustedDevices() override {
    co_return core_result(j_, "getTrustedDevices", "", std::vector<client::DesktopTrustedDevice>{});
  }
  Op<bool> revokeTrustedDevice(QString id) override { co_return core_result(j_, "revokeTrustedDevice", id.toStdString(), true); }
  Op<bool> getAutoAcceptTrusted() override { co_return core_result(j_, "getAutoAcceptTrusted", "", true); }
  Op<bool> setAutoAcceptTrusted(bool on) override { co_return core_result(j_, "setAutoAcceptTrusted", on ? "true" : "false", on); }
  Op<std::vector<client::DesktopPendingRequest>> getPendingConnectionRequests() override {
    co_return core_result(j_, "getPendingConnectionRequests", "", std::vector<client::DesktopPendingRequest>{});
  }
  Op<void> respondConnectionRequest(std::int64_t id, QString d) override {
    co_return core_result(j_, "respondConnectionRequest", std::to_string(id) + " " + d.toStdString(), 0).map([](int) {});
  }
  Op<std::vector<client::DesktopUsbPhone>> scanUsbPhones() override { co_return core_result(j_, "scanUsbPhones", "", usb); }
  Op<DesktopSessionView> setAudioSourceSlot(std::optional<std::int64_t> slot) override {
    session.audioSourceSlot = slot;
    co_return core_result(j_, "setAudioSourceSlot", slot ? std::to_string(*slot) : "none", session);
  }
  Op<DesktopSessionView> disconnectConnectedDevice(std::int64_t slot) override {
    co_return core_result(j_, "disconnectConnectedDevice", std::to_string(slot), session);
  }
  Op<DesktopSessionView> setMultiCamLayout(QString mode, std::optional<std::int64_t> p,
                                           std::optional<std::int64_t> s) override {
    // The core's own settling: it lower-cases and keeps the slots it is given.
    session.layoutMode = mode.toLower();
    if (p) session.activeCameraSlot = *p;
    if (s) session.secondaryCameraSlot = *s;
    co_return core_result(j_, "setMultiCamLayout",
                          mode.toStdString() + " " + (p ? std::to_string(*p) : "none") + " " +
                              (s ? std::to_string(*s) : "none"),
                          session);
  }
  Op<DesktopSessionView> updateStudioControl(client::StudioControlUpdate u) override {
    std::string args;
    if (u.privacyShutter) { session.privacyShutter = *u.privacyShutter; args += "privacy "; }
    if (u.mirrorHorizontal) { session.mirrorHorizontal = *u.mirrorHorizontal; args += "mirror "; }
    if (u.virtualCameraActive) { session.virtualCameraActive = *u.virtualCameraActive; args += "vcam "; }
    if (u.virtualMicActive) args += "mic ";
    if (u.activeCameraSlot) { session.activeCameraSlot = *u.activeCameraSlot; args += "slot "; }
    if (u.activeLens) { session.activeLens = *u.activeLens; args += "lens "; }
    if (u.resolutionLabel) args += "resolution ";
    if (u.fpsTarget) args += "fps ";
    co_return core_result(j_, "updateStudioControl", args, session);
  }
  Op<DesktopStudioFx> getStudioFx() override { co_return core_result(j_, "getStudioFx", "", fx); }
  Op<DesktopStudioFx> updateStudioFx(client::StudioFxUpdate u) override {
    std::string args;
    if (u.exposureEv) args += "exposure ";
    if (u.contrast) args += "contrast ";
    if (u.zoom) { fx.zoom = *u.zoom; args += "zoom "; }
    co_return core_result(j_, "updateStudioFx", args, fx);
  }
  Op<DesktopStudioFx> loadCubeLut(QString) override {
    fx.lutTitle = QStringLiteral("Warm Cinema");
    co_return core_result(j_, "loadCubeLut", "", fx);
  }

 private:
  Journal& j_;
};

class FakeTexture : public texture::VxTexturePlatform {
 public:
  explicit FakeTexture(Journal& j) : j_(j) {}
  std::vector<AudioOutputDevice> audio;
  bool missing = false;  // every call as with no plug-in

  template <class T>
  PluginResult<T> answer(const std::string& name, std::string args, T value) {
    j_.calls.push_back("plugin." + name + (args.empty() ? "" : " " + args));
    if (j_.fails("plugin." + name)) return core::unexpected(PlatformError{"ERR", QString::fromStdString(name + " failed")});
    return value;
  }
  PluginResult<void> done(const std::string& name, std::string args) {
    return answer(name, std::move(args), 0).map([](int) {});
  }

  Op<QString> getBackendName() override {
    if (missing) co_return core::unexpected(PlatformError{"MISSING_PLUGIN", "none"});
    co_return answer(name("getBackendName"), "", QStringLiteral("backend"));
  }
  Op<std::int64_t> createPreviewTexture() override { co_return answer<std::int64_t>("createPreviewTexture", "", 7); }
  Op<void> disposePreviewTexture(std::int64_t id) override { co_return done("disposePreviewTexture", std::to_string(id)); }
  Op<bool> attachLiveVideoSink(std::int64_t id) override { co_return answer("attachLiveVideoSink", std::to_string(id), true); }
  Op<void> presentTestFrame(std::int64_t id, std::int64_t frame) override {
    co_return done("presentTestFrame", std::to_string(id) + " " + std::to_string(frame));
  }
  Op<void> clearSlotFrame(std::int64_t slot) override { co_return done("clearSlotFrame", std::to_string(slot)); }
  Op<void> setWatermarkEnabled(bool on) override { co_return done("setWatermarkEnabled", on ? "true" : "false"); }
  Op<void> setPrivacyShutter(bool on) override { co_return done("setPrivacyShutter", on ? "true" : "false"); }
  Op<void> setMirrorHorizontal(bool on) override { co_return done("setMirrorHorizontal", on ? "true" : "false"); }
  Op<void> setStudioFx(QString title, double, double, double, double, double zoom) override {
    co_return done("setStudioFx", title.toStdString() + " zoom=" + std::to_string(int(zoom)));
  }
  Op<void> setMultiCamLayout(QString mode, std::int64_t p, std::int64_t s) override {
    co_return done("setMultiCamLayout", mode.toStdString() + " " + std::to_string(p) + " " + std::to_string(s));
  }
  Op<QString> setVirtualCameraEnabled(bool on) override {
    co_return answer("setVirtualCameraEnabled", on ? "true" : "false", QStringLiteral("camera text"));
  }
  Op<QString> registerVirtualCameraDriver() override {
    co_return answer("registerVirtualCameraDriver", "", QStringLiteral("Vantorelix Camera active in Windows 11 (visible)"));
  }
  Op<VirtualCameraDriverStatus> getVirtualCameraDriverStatus() override {
    co_return answer("getVirtualCameraDriverStatus", "", VirtualCameraDriverStatus{true, true, false, "ok"});
  }
  Op<std::vector<AudioOutputDevice>> listAudioOutputDevices() override {
    co_return answer("listAudioOutputDevices", "", audio);
  }
  Op<QString> setAudioOutputConfig(bool on, QString id, QString name) override {
    co_return answer("setAudioOutputConfig", std::string(on ? "true " : "false ") + id.toStdString() + " " + name.toStdString(),
                     QStringLiteral("audio text"));
  }

 private:
  static std::string name(const char* n) { return n; }
  Journal& j_;
};

class FakeUpdates : public update::DesktopUpdateService {
 public:
  std::optional<DesktopUpdateInfo> offer;
  int checks = 0, downloads = 0;
  std::function<void(QString)> pendingDownload;
  void checkForUpdate(std::function<void(std::optional<DesktopUpdateInfo>)> done) override {
    ++checks;
    done(offer);
  }
  void downloadAndLaunchUpdate(const DesktopUpdateInfo&, std::function<void(QString)> done) override {
    ++downloads;
    pendingDownload = std::move(done);
  }
};

class FakePrefs : public update::DesktopUpdatePrefs {
 public:
  bool value = false;
  bool loadAutoCheck() override { return value; }
  void saveAutoCheck(bool v) override { value = v; }
};

client::DesktopConnectedDevice device(std::int64_t slot) {
  client::DesktopConnectedDevice d;
  d.slot = slot;
  return d;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    core_ = std::make_shared<FakeCore>(j_);
    tex_ = std::make_shared<FakeTexture>(j_);
    updates_ = std::make_shared<FakeUpdates>();
    prefs_ = std::make_shared<FakePrefs>();
    core_->session.layoutMode = QStringLiteral("single");
    core_->session.secondaryCameraSlot = 1;
  }
  DesktopStudioController& make(StudioTimings t = {60'000, 60'000}) {
    c_ = std::make_unique<DesktopStudioController>(StudioServices{core_, tex_, updates_, prefs_}, t);
    return *c_;
  }
  DesktopStudioController& booted() {
    auto& c = make();
    auto b = c.bootstrap();
    EXPECT_TRUE(b.done());
    j_.calls.clear();
    return c;
  }
  static void spin(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
  }

  Journal j_;
  std::shared_ptr<FakeCore> core_;
  std::shared_ptr<FakeTexture> tex_;
  std::shared_ptr<FakeUpdates> updates_;
  std::shared_ptr<FakePrefs> prefs_;
  std::unique_ptr<DesktopStudioController> c_;
};

TEST_F(ControllerTest, BootstrapRunsItsStepsInOrderOnce) {
  tex_->audio = {{"speakers", "Speakers", false}, {"studio_cable", "Studio Cable Input", true}};
  auto& c = make();
  auto b = c.bootstrap();
  ASSERT_TRUE(b.done());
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
  EXPECT_EQ(s.selectedAudioDeviceId, QStringLiteral("studio_cable"));
  EXPECT_TRUE(s.audioOutputActive);
  EXPECT_EQ(s.statusBanner, std::optional<QString>(QStringLiteral("camera text")));
  EXPECT_FALSE(s.autoUpdateCheck);
  EXPECT_EQ(updates_->checks, 0);
  EXPECT_TRUE(c.patternRunning());
  EXPECT_TRUE(c.telemetryRunning());

  j_.calls.clear();
  auto again = c.bootstrap();
  EXPECT_TRUE(j_.calls.empty());
}

TEST_F(ControllerTest, BootstrapFailures) {
  {  // the core fails: the error, no plug-in set-up, no timers
    j_.failing = {"startReceiver"};
    auto& c = make();
    auto b = c.bootstrap();
    EXPECT_TRUE(c.state().initialized);
    EXPECT_EQ(c.state().errorMessage,
              std::optional<QString>(QStringLiteral("Failed to initialize Vantorelix core: startReceiver failed")));
    EXPECT_TRUE(j_.named("plugin.").empty());
    EXPECT_FALSE(c.telemetryRunning());
  }
  {  // no plug-in: the fallback text, no texture, no pattern; the poll runs
    j_ = {};
    tex_->missing = true;
    auto& c = make();
    auto b = c.bootstrap();
    EXPECT_EQ(c.state().textureBackend, QStringLiteral("Preview fallback (no native texture registrar active)"));
    EXPECT_FALSE(c.state().textureId.has_value());
    EXPECT_FALSE(c.patternRunning());
    EXPECT_TRUE(c.telemetryRunning());
    EXPECT_TRUE(c.state().session.has_value());
    tex_->missing = false;
  }
  {  // a failure after the texture: its id is kept, the audio values fall back
    j_ = {};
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
  core_->devices = {device(0), device(2)};
  core_->session.videoFramesReceived = 10;
  auto t1 = c.telemetryTick();
  EXPECT_FALSE(c.patternRunning()) << "video flows from a connected phone";
  EXPECT_TRUE(j_.named("plugin.setMultiCamLayout").empty()) << "the layout did not change";
  EXPECT_EQ(c.state().connectedDevices.size(), 2u);

  j_.calls.clear();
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
  j_.failing = {"getMultiCamSlots"};
  core_->devices = {device(1)};
  auto t4 = c.telemetryTick();
  EXPECT_TRUE(c.state().connectedDevices.empty()) << "a failed tick replaces nothing";
}

TEST_F(ControllerTest, ThePatternCountsFromOneAndStandsStillBehindThePrivacyShutter) {
  auto& c = make({60'000, 5});
  auto b = c.bootstrap();
  spin(40);
  auto frames = j_.named("plugin.presentTestFrame");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0], "plugin.presentTestFrame 7 1");
  core_->session.privacyShutter = false;
  auto on = c.togglePrivacyShutter();
  ASSERT_TRUE(c.state().session->privacyShutter);
  const auto sent = j_.named("plugin.presentTestFrame").size();
  spin(40);
  EXPECT_EQ(j_.named("plugin.presentTestFrame").size(), sent);
}

TEST_F(ControllerTest, ActionsCallInTheirOrderAndReportFailuresWhereTheySay) {
  auto& c = booted();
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
  EXPECT_EQ(j_.calls.back(), "updateStudioControl vcam ");
  EXPECT_TRUE(c.state().session->virtualCameraActive);

  auto latest = c.checkForUpdateNow();
  EXPECT_EQ(c.state().statusBanner, std::optional<QString>(QStringLiteral("You are on the latest version.")));
  updates_->offer = DesktopUpdateInfo{"1.2.0", "https://x/y.exe", QString(64, 'a'), 1, true};
  auto found = c.checkForUpdateNow();
  EXPECT_EQ(c.state().statusBanner, std::optional<QString>(QStringLiteral("Vantorelix Studio v1.2.0 is available.")));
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
  c.setLocaleCode(std::nullopt);
  EXPECT_FALSE(c.state().localeCode.has_value());
  auto off = c.setAutoUpdateCheck(false);
  EXPECT_TRUE(c.state().updateDismissed);
  EXPECT_FALSE(prefs_->value);
}

TEST_F(ControllerTest, DestructionSwitchesTheCameraOffAndDisposesThePreview) {
  booted();
  c_.reset();
  EXPECT_EQ(j_.calls, (std::vector<std::string>{"plugin.setVirtualCameraEnabled false",
                                                "plugin.disposePreviewTexture 7"}));
}

}  // namespace
}  // namespace app::controller

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
