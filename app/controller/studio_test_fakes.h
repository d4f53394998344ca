// Recording fakes of the studio's services for tests of the controller and
// of the views built on it: every call lands in a journal as "name args".
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/controller/desktop_studio_controller.h"

namespace app::controller::fakes {

using bridge::CallError;
using bridge::CallResult;
using texture::PlatformError;
using texture::PluginResult;

// Every call the fakes see, in order, as "name args".
struct Journal {
  // One list for core and plug-in calls, so their relative order can be checked.
  std::vector<std::string> calls;
  // Core calls go by their bare name and plug-in calls with the prefix, as in
  // "plugin.setMirrorHorizontal". A name keeps failing until the test removes it.
  std::set<std::string> failing;  // names whose next calls fail
  bool fails(const std::string& name) const { return failing.count(name) != 0; }
  // Matches from the start of the entry only, so "plugin." selects the plug-in's calls and
  // "setMultiCamLayout" would leave out the plug-in's call of that name.
  std::vector<std::string> named(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

// Journals a core call and then answers with the value or, if the name is set to fail, with the
// error "<name> failed". The entry is made first, so failed calls appear in the journal too.
template <class T>
inline CallResult<T> core_result(Journal& j, const std::string& name, std::string args, T value) {
  j.calls.push_back(name + (args.empty() ? "" : " " + args));
  if (j.fails(name)) return bridge::call_error(CallError::Kind::Core, QString::fromStdString(name + " failed"));
  return value;
}

// A core that lives in memory: tests write its public fields to set what the next reads answer,
// and the changing calls update the session as far as the tests need it. They do so before the
// failure check, so a call set to fail still leaves its change here.
class FakeCore : public client::DesktopCoreClient {
 public:
  explicit FakeCore(Journal& j) : j_(j) {}
  DesktopSessionView session;
  std::vector<client::DesktopConnectedDevice> devices;
  std::vector<client::DesktopUsbPhone> usb;
  DesktopStudioFx fx;
  // The next this many session reads take the session as it is when they
  // start and answer only when the test calls the release each leaves here.
  int holdSessionReads = 0;
  // Releases in the order the reads arrived. The test calls one to let that read answer and
  // removes it itself.
  std::vector<std::function<void()>> heldSessionReads;

  Op<DesktopCoreSummary> initCore(QString name) override {
    co_return core_result(j_, "initCore", name.toStdString(), DesktopCoreSummary{"1.0.0", "abcdefghijkl", "vcam", "audio"});
  }
  Op<std::int64_t> startReceiver() override {
    session.receiverPort = 48291;
    // The type is spelled out because the literal alone would make this a result of int.
    co_return core_result<std::int64_t>(j_, "startReceiver", "", 48291);
  }
  Op<void> stopReceiver() override {
    session.receiverPort.reset();
    // core_result needs a value to carry, so a dummy 0 goes in and map drops it, keeping only
    // success or failure.
    co_return core_result(j_, "stopReceiver", "", 0).map([](int) {});
  }
  Op<DesktopPairingQr> createPairingQr(std::optional<std::int64_t> port) override {
    // The journal shows the port the caller passed, or "none", which proves that the receiver's
    // port reached this call.
    co_return core_result(j_, "createPairingQr", port ? std::to_string(*port) : "none",
                          DesktopPairingQr{"vx://p1?n=1"});
  }
  Op<DesktopSessionView> getSessionStatus() override {
    // Copied before the wait, so a held read answers with old values even if the test changes the
    // session in between.
    const auto found = session;
    if (holdSessionReads > 0) {
      --holdSessionReads;
      // The read is suspended until the stored function calls done; the 0 only completes the wait.
      // The journal entry is made after the release, not when the read began.
      auto held = async::awaitCallback<int>(
          [this](std::function<void(int)> done) { heldSessionReads.push_back([done] { done(0); }); });
      co_await held;
    }
    co_return core_result(j_, "getSessionStatus", "", found);
  }
  Op<std::vector<client::DesktopCameraSlot>> getMultiCamSlots() override {
    // Four default slots, whatever the session and the device list say.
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
    // Leaves devices and the slots of the session alone; a test that wants the phone gone removes
    // it from devices.
    co_return core_result(j_, "disconnectConnectedDevice", std::to_string(slot), session);
  }
  Op<DesktopSessionView> setMultiCamLayout(QString mode, std::optional<std::int64_t> p,
                                           std::optional<std::int64_t> s) override {
    // The core's own settling: it lower-cases and keeps the slots it is given.
    session.layoutMode = mode.toLower();
    // An absent slot keeps the one the session had. The journal below records the mode as it was
    // passed, before lower-casing, and "none" for an absent slot.
    if (p) session.activeCameraSlot = *p;
    if (s) session.secondaryCameraSlot = *s;
    co_return core_result(j_, "setMultiCamLayout",
                          mode.toStdString() + " " + (p ? std::to_string(*p) : "none") + " " +
                              (s ? std::to_string(*s) : "none"),
                          session);
  }
  // Applies the fields that are present and journals their names in the fixed order of these
  // lines. Each name ends in a space, so a mirror change reads "updateStudioControl mirror " and
  // expected strings must keep that space.
  Op<DesktopSessionView> updateStudioControl(client::StudioControlUpdate u) override {
    std::string args;
    if (u.privacyShutter) { session.privacyShutter = *u.privacyShutter; args += "privacy "; }
    if (u.mirrorHorizontal) { session.mirrorHorizontal = *u.mirrorHorizontal; args += "mirror "; }
    if (u.virtualCameraActive) { session.virtualCameraActive = *u.virtualCameraActive; args += "vcam "; }
    // Mic, resolution and frame rate are only noted in the journal; the session that is returned
    // does not show them.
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
    // Only the zoom is kept for later answers; exposure and contrast just appear in the journal.
    if (u.zoom) { fx.zoom = *u.zoom; args += "zoom "; }
    co_return core_result(j_, "updateStudioFx", args, fx);
  }
  Op<DesktopStudioFx> loadCubeLut(QString) override {
    // The title is fixed, whichever LUT text is passed in.
    fx.lutTitle = QStringLiteral("Warm Cinema");
    co_return core_result(j_, "loadCubeLut", "", fx);
  }

 private:
  // A reference, so the journal must outlive the fake, and a test that resets its journal resets
  // it for the fakes too.
  Journal& j_;
};

// The plug-in side, writing to the same journal as the core. Most answers are fixed, so expected
// lists can name them directly, such as texture id 7.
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
  // For calls without a result: answers a dummy 0 and drops it, so journaling and failing stay in
  // one place.
  PluginResult<void> done(const std::string& name, std::string args) {
    return answer(name, std::move(args), 0).map([](int) {});
  }

  Op<QString> getBackendName() override {
    // Returns before answer is reached, so a missing plug-in leaves no journal entry for this
    // call.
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
    // Only the title and the zoom are journaled. The zoom is cut to a whole number: 2.0 reads
    // "zoom=2", and 1.5 would read "zoom=1".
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
    // With an empty id two spaces meet, which is why a test expects "true  Default Output".
    co_return answer("setAudioOutputConfig", std::string(on ? "true " : "false ") + id.toStdString() + " " + name.toStdString(),
                     QStringLiteral("audio text"));
  }

 private:
  static std::string name(const char* n) { return n; }
  Journal& j_;
};

// Uses counters instead of the journal, so update calls never show up in an expected call list.
class FakeUpdates : public update::DesktopUpdateService {
 public:
  std::optional<DesktopUpdateInfo> offer;
  int checks = 0, downloads = 0;
  // Holds the completion of the latest download; calling it with a text is how a test ends that
  // download.
  std::function<void(QString)> pendingDownload;
  void checkForUpdate(std::function<void(std::optional<DesktopUpdateInfo>)> done) override {
    ++checks;
    // Answers within the call itself, so a check is over without an event loop.
    done(offer);
  }
  void downloadAndLaunchUpdate(const DesktopUpdateInfo&, std::function<void(QString)> done) override {
    ++downloads;
    pendingDownload = std::move(done);
  }
};

class FakePrefs : public update::DesktopUpdatePrefs {
 public:
  // False unless a test changes it, so a controller started with this fake makes no update check
  // of its own.
  bool value = false;
  bool loadAutoCheck() override { return value; }
  void saveAutoCheck(bool v) override { value = v; }
};

// A connected phone of which only the slot matters; the other fields keep their defaults.
inline client::DesktopConnectedDevice device(std::int64_t slot) {
  client::DesktopConnectedDevice d;
  d.slot = slot;
  return d;
}

}  // namespace app::controller::fakes
