/*
 * Turns start-up, timer ticks and user actions into sequences of calls to the core client and the
 * texture plug-in, then gathers the answers into one state object. bootstrap comes first: it fills
 * the state and sets the timers going, after which telemetryTick refreshes what the core reports
 * while actions change it. Both store through replace, which swaps the state and emits
 * stateChanged. The void coroutines that wait take a weak handle on life_ beforehand and test it
 * on resuming, before they touch a member again. polledChanges_ is the shared count by which a
 * poll notices that something newer was stored while it waited.
 */
#include "app/controller/desktop_studio_controller.h"

#include <algorithm>

namespace app::controller {

namespace {

const QString kFailedInit = QStringLiteral("Failed to initialize Vantorelix core: ");
const QString kPreviewFallback = QStringLiteral("Preview fallback (no native texture registrar active)");

QString text_of(const bridge::CallError& e) { return e.text; }
// The two overloads let the actions report a core error and a plug-in error with the same call. A
// plug-in error with an empty message falls back to its code, so the user still sees some text.
QString text_of(const texture::PlatformError& e) { return e.message.isEmpty() ? e.code : e.message; }

}  // namespace

// Awaits `expr` into `var`; ends the action when the controller went away
// meanwhile.
#define VX_AWAIT(var, expr)          \
  auto var##_op = (expr);            \
  auto var = co_await var##_op;      \
  if (life.expired()) co_return

// The inner braces keep void_op local, so one function can use this more than once. The awaited
// result is dropped, so a failure does not stop the caller.
#define VX_AWAIT_VOID(expr)          \
  {                                  \
    auto void_op = (expr);           \
    co_await void_op;                \
  }                                  \
  if (life.expired()) co_return

// Must stand before the first wait: life_ is read through `this`, which may be gone afterwards.
// The weak_ptr is a local of the coroutine, so it stays readable once the controller is destroyed,
// and it does not keep life_ alive.
#define VX_LIFE() const std::weak_ptr<int> life = life_

// Connects the timers without starting them; bootstrap does that once there is something to poll.
// A tick's task is not waited for, so a poll slower than the period can overlap the next one. The
// count in polledChanges_ settles which of them stores.
DesktopStudioController::DesktopStudioController(StudioServices services, StudioTimings timings,
                                                 QObject* parent)
    : QObject(parent), services_(std::move(services)), timings_(timings) {
  connect(&telemetry_, &QTimer::timeout, this, [this] { auto tick = telemetryTick(); });
  connect(&pattern_, &QTimer::timeout, this, [this] { patternTick(); });
}

DesktopStudioController::~DesktopStudioController() {
  pattern_.stop();
  telemetry_.stop();
  // Switching the camera off is requested even if bootstrap did not get as far as switching it on.
  // The texture is disposed of only when createPreviewTexture gave an id.
  if (services_.texture) {
    auto off = services_.texture->setVirtualCameraEnabled(false);
    if (textureId_) auto dispose = services_.texture->disposePreviewTexture(*textureId_);
  }
}

// The single place where state_ is written. The signal goes out after the assignment, so a slot
// that calls state() sees the new values.
void DesktopStudioController::replace(StudioStateChange change) {
  // These are the five fields telemetryTick stores. A change that sets just a banner or an error
  // leaves the count alone, so a poll under way may still store its result. The test has to come
  // before `change` is moved from.
  if (change.session || change.cameraSlots || change.connectedDevices || change.pendingRequests ||
      change.trustedDevices) {
    ++polledChanges_;
  }
  state_ = std::move(state_).copyWith(std::move(change));
  emit stateChanged();
}

// The first tick comes one full period after this call, not at once.
void DesktopStudioController::startTelemetryPoller() {
  telemetry_.stop();
  telemetry_.start(timings_.telemetryMs);
}

// Records the target texture for patternTick. The frame number is not reset, so a restarted
// pattern continues its count.
void DesktopStudioController::startPatternTicker(std::int64_t textureId) {
  pattern_.stop();
  patternTexture_ = textureId;
  pattern_.start(timings_.patternMs);
}

void DesktopStudioController::patternTick() {
  if (!patternTexture_) return;
  // With the privacy shutter on, no test frame is sent and the number does not advance: if frame
  // 40 was the last before the shutter, 41 is the first after it.
  if (state_.session && state_.session->privacyShutter) return;
  ++testFrame_;
  auto sent = services_.texture->presentTestFrame(*patternTexture_, testFrame_);
}

// Takes the session by reference, so the caller must keep it alive until this finishes;
// selectCameraSlot passes a local copy for that reason. A failed call is ignored.
async::Task<void> DesktopStudioController::sendLayout(const DesktopSessionView& s) {
  VX_LIFE();
  VX_AWAIT_VOID(services_.texture->setMultiCamLayout(s.layoutMode, s.activeCameraSlot,
                                                   s.secondaryCameraSlot));
}

// ---- start-up and polling ---------------------------------------------------

async::Task<void> DesktopStudioController::bootstrap() {
  VX_LIFE();
  // The flag is set by the final replacement and also by `fail`, so calling this again after a
  // failed start does nothing.
  if (state_.initialized) co_return;
  auto& core = *services_.core;
  auto& tex = *services_.texture;
  // Marks the start as finished although it failed, and returns before the telemetry poller is
  // started. Using `this` is sound because each call follows a lifetime check with no wait in
  // between.
  auto fail = [this](const QString& text) {
    replace({.initialized = true, .errorMessage = kFailedInit + text});
  };

  VX_AWAIT(info, core.initCore(QStringLiteral("Vantorelix Studio")));
  if (!info) co_return fail(text_of(info.error()));
  // The receiver starts before the QR code is made because the code needs its port. The session is
  // read later still, so that it describes the core with the receiver started.
  VX_AWAIT(port, core.startReceiver());
  if (!port) co_return fail(text_of(port.error()));
  VX_AWAIT(qr, core.createPairingQr(*port));
  if (!qr) co_return fail(text_of(qr.error()));
  VX_AWAIT(session, core.getSessionStatus());
  if (!session) co_return fail(text_of(session.error()));
  VX_AWAIT(fx, core.getStudioFx());
  if (!fx) co_return fail(text_of(fx.error()));
  VX_AWAIT(cams, core.getMultiCamSlots());
  if (!cams) co_return fail(text_of(cams.error()));
  VX_AWAIT(devices, core.getConnectedDevices());
  if (!devices) co_return fail(text_of(devices.error()));
  VX_AWAIT(pending, core.getPendingConnectionRequests());
  if (!pending) co_return fail(text_of(pending.error()));
  VX_AWAIT(trusted, core.getTrustedDevices());
  if (!trusted) co_return fail(text_of(trusted.error()));
  VX_AWAIT(autoAccept, core.getAutoAcceptTrusted());
  if (!autoAccept) co_return fail(text_of(autoAccept.error()));
  VX_AWAIT(usb, core.scanUsbPhones());
  if (!usb) co_return fail(text_of(usb.error()));

  // The plug-in set-up; a failure anywhere leaves the preview fallback.
  std::optional<QString> backend;
  // Declared outside the block so that whatever was obtained before a failure still reaches the
  // state.
  std::optional<std::int64_t> textureId;
  std::optional<std::vector<AudioOutputDevice>> audioDevices;
  QString selected;
  bool audioActive = false;
  std::optional<VirtualCameraDriverStatus> driver;
  std::optional<QString> banner;
  bool setup_ok = false;
  // A loop that runs once, so that `break` can jump from any failed step to the fallback below.
  // The co_return inside VX_AWAIT still ends the whole coroutine.
  do {
    VX_AWAIT(name, tex.getBackendName());
    if (!name) break;
    backend = *name;
    VX_AWAIT(id, tex.createPreviewTexture());
    if (!id) break;
    textureId = *id;
    // Stored in the member at once, not at the end: if a later step fails or the controller goes
    // away during set-up, the destructor can still dispose of the texture. telemetryTick also uses
    // it to start the pattern.
    textureId_ = *id;
    VX_AWAIT(attached, tex.attachLiveVideoSink(*id));
    if (!attached) break;
    // From here to setStudioFx, the values just read from the core are pushed into the plug-in, so
    // that the picture matches the session before the virtual camera is switched on.
    VX_AWAIT(layout, tex.setMultiCamLayout(session->layoutMode, session->activeCameraSlot,
                                           session->secondaryCameraSlot));
    if (!layout) break;
    VX_AWAIT(watermark, tex.setWatermarkEnabled(false));
    if (!watermark) break;
    VX_AWAIT(privacy, tex.setPrivacyShutter(session->privacyShutter));
    if (!privacy) break;
    VX_AWAIT(mirror, tex.setMirrorHorizontal(session->mirrorHorizontal));
    if (!mirror) break;
    VX_AWAIT(effects, tex.setStudioFx(fx->lutTitle.value_or(QStringLiteral("Neutral")), fx->exposureEv,
                                      fx->contrast, fx->saturation, fx->temperature, fx->zoom));
    if (!effects) break;
    VX_AWAIT(list, tex.listAudioOutputDevices());
    if (!list) break;
    audioDevices = *list;
    // The first device is the default, but the first virtual cable wins and also marks the output
    // active. Speakers then a cable selects the cable with active true; speakers then headphones
    // selects the speakers with active false; an empty list gives an empty id.
    selected = list->empty() ? QString() : list->front().id;
    for (const auto& d : *list) {
      if (d.isVirtualCable) {
        selected = d.id;
        audioActive = true;
        // Leaves the device loop only, not the set-up block around it.
        break;
      }
    }
    VX_AWAIT(status, tex.getVirtualCameraDriverStatus());
    if (!status) break;
    driver = *status;
    VX_AWAIT(camera, tex.setVirtualCameraEnabled(true));
    if (!camera) break;
    banner = *camera;
    // Reached only when the steps above succeeded. After a failure later than the texture's
    // creation, telemetryTick can still start the pattern while no device is connected.
    startPatternTicker(*id);
    setup_ok = true;
  } while (false);
  if (!setup_ok) {
    backend = kPreviewFallback;
    // A device list read before the failure is kept along with its selection. If, say, the driver
    // status fails, the audio choice survives; if the texture could not be created, the list
    // becomes empty.
    if (!audioDevices) {
      audioDevices.emplace();
      selected.clear();
      audioActive = false;
    }
  }

  // Runs after the fallback too, because polling the core does not depend on the preview.
  startTelemetryPoller();
  const bool autoCheck = services_.prefs->loadAutoCheck();
  // Not waited for: the check runs beside the start-up and stores an offer through its own
  // replacement.
  if (autoCheck) auto check = checkForAppUpdate();
  // Everything gathered goes out in one replacement, so listeners do not see an initialized state
  // that is half filled.
  replace({.initialized = true,
           .coreInfo = *info,
           .pairingQr = *qr,
           .session = *session,
           .studioFx = *fx,
           .cameraSlots = *cams,
           .connectedDevices = *devices,
           .pendingRequests = *pending,
           .trustedDevices = *trusted,
           .autoAcceptTrusted = *autoAccept,
           .usbPhones = *usb,
           .audioDevices = audioDevices,
           .selectedAudioDeviceId = selected,
           .audioOutputActive = audioActive,
           .textureId = textureId,
           .textureBackend = backend,
           .driverStatus = driver,
           .autoUpdateCheck = autoCheck,
           .statusBanner = banner,
           .clearError = true});
}

// Reads the core, brings the plug-in in line with what changed since the stored state, and stores
// the readings last. Because of that order, a tick that stops early leaves the old state to
// compare with, and the next tick tries the same plug-in calls again.
async::Task<void> DesktopStudioController::telemetryTick() {
  VX_LIFE();
  auto& core = *services_.core;
  // Taken before the first wait, together with `previous` and the slot list; taken later, they
  // could already include what an action stored meanwhile.
  const auto changesBefore = polledChanges_;
  const auto previous = state_.session;
  // The slots of the previous devices, ascending, each once.
  std::vector<std::int64_t> before;
  before.reserve(state_.connectedDevices.size());
  for (const auto& d : state_.connectedDevices) before.push_back(d.slot);
  std::sort(before.begin(), before.end());
  before.erase(std::unique(before.begin(), before.end()), before.end());

  // A failed read ends the tick without a message and without storing the other readings, so the
  // state does not mix old and new lists.
  VX_AWAIT(session, core.getSessionStatus());
  if (!session) co_return;
  VX_AWAIT(devices, core.getConnectedDevices());
  if (!devices) co_return;
  VX_AWAIT(cams, core.getMultiCamSlots());
  if (!cams) co_return;
  VX_AWAIT(pending, core.getPendingConnectionRequests());
  if (!pending) co_return;
  VX_AWAIT(trusted, core.getTrustedDevices());
  if (!trusted) co_return;

  // Clears the last picture of slots whose device has gone. With slots 0, 1 and 3 before and
  // devices on 0 and 3 now, slot 1 is cleared.
  for (auto slot : before) {
    const auto still = [&](const auto& d) { return d.slot == slot; };
    if (std::any_of(devices->begin(), devices->end(), still)) continue;
    VX_AWAIT(cleared, services_.texture->clearSlotFrame(slot));
    if (!cleared) co_return;
  }
  // The layout is sent again only when one of its three values differs from the stored session, or
  // when no session was stored yet.
  if (!previous || previous->layoutMode != session->layoutMode ||
      previous->activeCameraSlot != session->activeCameraSlot ||
      previous->secondaryCameraSlot != session->secondaryCameraSlot) {
    VX_AWAIT(layout, services_.texture->setMultiCamLayout(session->layoutMode, session->activeCameraSlot,
                                                          session->secondaryCameraSlot));
    if (!layout) co_return;
  }
  if (!previous) {
    VX_AWAIT(watermark, services_.texture->setWatermarkEnabled(false));
    if (!watermark) co_return;
  }
  // Live video replaces the pattern once a device is connected and frames have arrived. With no
  // device left, the pattern starts again if it is stopped and a texture exists. A device that is
  // connected but has delivered no frames changes neither, so a running pattern goes on. This
  // takes effect even if the readings are discarded below.
  if (session->videoFramesReceived > 0 && !devices->empty()) {
    pattern_.stop();
    patternTexture_.reset();
  } else if (devices->empty() && !pattern_.isActive() && textureId_) {
    startPatternTicker(*textureId_);
  }
  // An action or a later tick stored what the poll reads while this one
  // waited: keep that rather than put back what may be older (a receiver
  // since stopped); the next tick reads again.
  if (polledChanges_ != changesBefore) co_return;
  replace({.session = std::move(*session),
           .cameraSlots = std::move(*cams),
           .connectedDevices = std::move(*devices),
           .pendingRequests = std::move(*pending),
           .trustedDevices = std::move(*trusted)});
}

// ---- actions -----------------------------------------------------------------

async::Task<void> DesktopStudioController::applyControl(client::StudioControlUpdate update) {
  VX_LIFE();
  VX_AWAIT(session, services_.core->updateStudioControl(update));
  if (!session) {
    replace({.statusBanner = text_of(session.error())});
    co_return;
  }
  replace({.session = *session, .clearError = true});
}

async::Task<void> DesktopStudioController::selectCameraSlot(std::int64_t slot) {
  VX_LIFE();
  VX_AWAIT_VOID(applyControl({.activeCameraSlot = slot}));
  VX_AWAIT(cams, services_.core->getMultiCamSlots());
  if (!cams) co_return;
  VX_AWAIT(devices, services_.core->getConnectedDevices());
  if (!devices) co_return;
  replace({.cameraSlots = *cams, .connectedDevices = *devices});
  // Read from the state again after the waits, so the layout sent is that of the session stored by
  // now. The copy keeps it unchanged while sendLayout waits, even if the state is replaced.
  if (state_.session) {
    const auto s = *state_.session;
    VX_AWAIT_VOID(sendLayout(s));
  }
}

async::Task<void> DesktopStudioController::selectSecondaryCameraSlot(std::int64_t slot) {
  VX_LIFE();
  if (!state_.session) co_return;
  const auto s = *state_.session;
  // In "single" mode, choosing a second camera also changes the layout to "pip"; other modes are
  // kept.
  const QString layout = s.layoutMode == QLatin1String("single") ? QStringLiteral("pip") : s.layoutMode;
  // Keeps one slot from filling both places. With primary 0 and secondary 1, choosing 0 as
  // secondary makes 1 the primary, which swaps them; choosing 2 leaves 0 as primary.
  const std::int64_t primary = slot == s.activeCameraSlot ? s.secondaryCameraSlot : s.activeCameraSlot;
  VX_AWAIT_VOID(setMultiCamLayout(layout, primary, slot));
}

async::Task<void> DesktopStudioController::swapPrimaryAndSecondaryCameras() {
  VX_LIFE();
  if (!state_.session) co_return;
  const auto s = *state_.session;
  // Passes the two slots crossed over and keeps the mode; the state changes only once
  // setMultiCamLayout has gone through.
  VX_AWAIT_VOID(setMultiCamLayout(s.layoutMode, s.secondaryCameraSlot, s.activeCameraSlot));
}

// Asks the core first and gives the plug-in the values from the returned session, not the
// arguments, since the slots may be left empty. The session is stored at the end; if the plug-in
// refuses the layout, the stored one still differs from the core's and telemetryTick sends it
// again.
async::Task<void> DesktopStudioController::setMultiCamLayout(QString layoutMode,
                                                             std::optional<std::int64_t> primarySlot,
                                                             std::optional<std::int64_t> secondarySlot) {
  VX_LIFE();
  VX_AWAIT(session, services_.core->setMultiCamLayout(layoutMode, primarySlot, secondarySlot));
  if (!session) co_return replace({.statusBanner = text_of(session.error())});
  VX_AWAIT(layout, services_.texture->setMultiCamLayout(session->layoutMode, session->activeCameraSlot,
                                                        session->secondaryCameraSlot));
  if (!layout) co_return replace({.statusBanner = text_of(layout.error())});
  VX_AWAIT(cams, services_.core->getMultiCamSlots());
  if (!cams) co_return replace({.statusBanner = text_of(cams.error())});
  VX_AWAIT(devices, services_.core->getConnectedDevices());
  if (!devices) co_return replace({.statusBanner = text_of(devices.error())});
  replace({.session = *session, .cameraSlots = *cams, .connectedDevices = *devices, .clearError = true});
}

// Concerns the core alone, with no plug-in call. An empty slot is passed on as it is, and the
// slots and devices are read again so that they are stored together with the new session.
async::Task<void> DesktopStudioController::setAudioSourceSlot(std::optional<std::int64_t> slot) {
  VX_LIFE();
  VX_AWAIT(session, services_.core->setAudioSourceSlot(slot));
  if (!session) co_return replace({.statusBanner = text_of(session.error())});
  VX_AWAIT(cams, services_.core->getMultiCamSlots());
  if (!cams) co_return replace({.statusBanner = text_of(cams.error())});
  VX_AWAIT(devices, services_.core->getConnectedDevices());
  if (!devices) co_return replace({.statusBanner = text_of(devices.error())});
  replace({.session = *session, .cameraSlots = *cams, .connectedDevices = *devices, .clearError = true});
}

// The core lets go of the device first; then its last picture is cleared and the layout is set
// from the session the core returned. Failures here go to errorMessage, not to the banner as in
// the layout and audio actions.
async::Task<void> DesktopStudioController::disconnectDevice(std::int64_t slot) {
  VX_LIFE();
  VX_AWAIT(session, services_.core->disconnectConnectedDevice(slot));
  if (!session) co_return replace({.errorMessage = text_of(session.error())});
  VX_AWAIT(cleared, services_.texture->clearSlotFrame(slot));
  if (!cleared) co_return replace({.errorMessage = text_of(cleared.error())});
  VX_AWAIT(layout, services_.texture->setMultiCamLayout(session->layoutMode, session->activeCameraSlot,
                                                        session->secondaryCameraSlot));
  if (!layout) co_return replace({.errorMessage = text_of(layout.error())});
  VX_AWAIT(cams, services_.core->getMultiCamSlots());
  if (!cams) co_return replace({.errorMessage = text_of(cams.error())});
  VX_AWAIT(devices, services_.core->getConnectedDevices());
  if (!devices) co_return replace({.errorMessage = text_of(devices.error())});
  replace({.session = *session, .cameraSlots = *cams, .connectedDevices = *devices, .clearError = true});
}

async::Task<void> DesktopStudioController::selectLens(QString lens) {
  VX_LIFE();
  VX_AWAIT_VOID(applyControl({.activeLens = lens}));
}

// Both values travel in one update, so the core answers them with a single session.
async::Task<void> DesktopStudioController::selectResolution(QString label, std::int64_t fps) {
  VX_LIFE();
  VX_AWAIT_VOID(applyControl({.resolutionLabel = label, .fpsTarget = fps}));
}

async::Task<void> DesktopStudioController::togglePrivacyShutter() {
  VX_LIFE();
  // With no session the shutter counts as off, so the first toggle turns it on.
  const bool on = !(state_.session && state_.session->privacyShutter);
  // The plug-in goes first, and the core is told only if it agreed, so a failure leaves the stored
  // setting as it was. toggleMirror keeps the same order.
  VX_AWAIT(set, services_.texture->setPrivacyShutter(on));
  if (!set) co_return;
  VX_AWAIT_VOID(applyControl({.privacyShutter = on}));
}

async::Task<void> DesktopStudioController::toggleMirror() {
  VX_LIFE();
  const bool on = !(state_.session && state_.session->mirrorHorizontal);
  VX_AWAIT(set, services_.texture->setMirrorHorizontal(on));
  if (!set) co_return;
  VX_AWAIT_VOID(applyControl({.mirrorHorizontal = on}));
}

async::Task<void> DesktopStudioController::toggleVirtualCamera() {
  VX_LIFE();
  const bool on = !(state_.session && state_.session->virtualCameraActive);
  VX_AWAIT(text, services_.texture->setVirtualCameraEnabled(on));
  if (!text) co_return;
  VX_AWAIT_VOID(applyControl({.virtualCameraActive = on}));
  // Stored after applyControl, so the plug-in's own text is the banner that remains.
  replace({.statusBanner = *text});
}

async::Task<void> DesktopStudioController::toggleVirtualMic() {
  VX_LIFE();
  // The direction comes from audioOutputActive, which this controller keeps itself, not from the
  // session.
  const bool on = !state_.audioOutputActive;
  QString id, name = QStringLiteral("Default Output");
  // Looks up the name of the selected device. If the selection is not in the list, the id stays
  // empty and the name is "Default Output".
  for (const auto& d : state_.audioDevices) {
    if (d.id == state_.selectedAudioDeviceId) {
      id = d.id;
      name = d.name;
      break;
    }
  }
  VX_AWAIT(text, services_.texture->setAudioOutputConfig(on, id, name));
  if (!text) co_return;
  VX_AWAIT_VOID(applyControl({.virtualMicActive = on}));
  replace({.audioOutputActive = on, .statusBanner = *text});
}

async::Task<void> DesktopStudioController::selectAudioOutputDevice(QString deviceId) {
  VX_LIFE();
  // The choice is stored even while the output is off, and toggleVirtualMic picks it up when it is
  // switched on. With the output active, the plug-in is switched over right away.
  replace({.selectedAudioDeviceId = deviceId});
  if (!state_.audioOutputActive) co_return;
  QString name = QStringLiteral("Audio Output");
  for (const auto& d : state_.audioDevices) {
    if (d.id == deviceId) {
      name = d.name;
      break;
    }
  }
  VX_AWAIT(text, services_.texture->setAudioOutputConfig(true, deviceId, name));
  if (!text) co_return;
  replace({.statusBanner = *text});
}

// Fields left unset in `change` are passed on unset. The plug-in then gets the full set of values
// the core returned, and the state takes them only after the plug-in accepted them.
async::Task<void> DesktopStudioController::updateFx(FxChange change) {
  VX_LIFE();
  VX_AWAIT(fx, services_.core->updateStudioFx({.exposureEv = change.exposureEv,
                                               .contrast = change.contrast,
                                               .saturation = change.saturation,
                                               .temperature = change.temperature,
                                               .zoom = change.zoom}));
  if (!fx) co_return replace({.statusBanner = text_of(fx.error())});
  VX_AWAIT(set, services_.texture->setStudioFx(fx->lutTitle.value_or(QStringLiteral("Neutral")),
                                               fx->exposureEv, fx->contrast, fx->saturation,
                                               fx->temperature, fx->zoom));
  if (!set) co_return replace({.statusBanner = text_of(set.error())});
  replace({.studioFx = *fx, .clearError = true});
}

async::Task<void> DesktopStudioController::applyPresetLut(QString title, QString cubeText) {
  VX_LIFE();
  VX_AWAIT(fx, services_.core->loadCubeLut(cubeText));
  if (!fx) co_return replace({.statusBanner = text_of(fx.error())});
  // A title found by the core goes before the preset's: if the core returns "Film" for a preset
  // called "Warm", the plug-in receives "Film" while the banner says "Warm".
  VX_AWAIT(set, services_.texture->setStudioFx(fx->lutTitle.value_or(title), fx->exposureEv,
                                               fx->contrast, fx->saturation, fx->temperature, fx->zoom));
  if (!set) co_return replace({.statusBanner = text_of(set.error())});
  replace({.studioFx = *fx, .statusBanner = QStringLiteral("Applied 3D LUT: ") + title, .clearError = true});
}

void DesktopStudioController::toggleRuleOfThirds() {
  replace({.showRuleOfThirds = !state_.showRuleOfThirds});
}

async::Task<void> DesktopStudioController::refreshQrCode() {
  VX_LIFE();
  const std::optional<std::int64_t> port = state_.session ? state_.session->receiverPort : std::nullopt;
  VX_AWAIT(qr, services_.core->createPairingQr(port));
  if (!qr) co_return replace({.errorMessage = text_of(qr.error())});
  replace({.pairingQr = *qr,
           .statusBanner = QStringLiteral("Generated fresh single-use 5-minute pairing nonce."),
           .clearError = true});
}

async::Task<void> DesktopStudioController::toggleReceiver() {
  VX_LIFE();
  // A session with a receiver port means the receiver is running; no session or no port means it
  // is to be started.
  if (!state_.session || !state_.session->receiverPort) {
    VX_AWAIT(port, services_.core->startReceiver());
    if (!port) co_return replace({.errorMessage = text_of(port.error())});
    VX_AWAIT(qr, services_.core->createPairingQr(*port));
    if (!qr) co_return replace({.errorMessage = text_of(qr.error())});
    // Stored before the session is read, so the code for the new port is kept even if that read
    // fails.
    replace({.pairingQr = *qr});
  } else {
    VX_AWAIT(stopped, services_.core->stopReceiver());
    if (!stopped) co_return replace({.errorMessage = text_of(stopped.error())});
  }
  // Both branches end here, so the port in the state comes from the core. Storing the session also
  // raises polledChanges_, which stops a poll begun earlier from putting the old port back.
  VX_AWAIT(session, services_.core->getSessionStatus());
  if (!session) co_return replace({.errorMessage = text_of(session.error())});
  replace({.session = *session, .clearError = true});
}

// Waits without VX_AWAIT because that macro's co_return has no value, and touches no member after
// its first wait. Callers check their own lifetime before applying the result.
async::Task<DesktopStudioController::Lists> DesktopStudioController::readTrustAndDevices() {
  // Its own hold on the client: this may outlive the controller.
  const auto client = services_.core;
  auto& core = *client;
  Lists out;
  auto trusted_op = core.getTrustedDevices();
  auto trusted = co_await trusted_op;
  // An error result leaves `change` unfilled, so callers must look at `error` first.
  if (!trusted) co_return out.failed(trusted.error().text);
  auto devices_op = core.getConnectedDevices();
  auto devices = co_await devices_op;
  if (!devices) co_return out.failed(devices.error().text);
  auto cams_op = core.getMultiCamSlots();
  auto cams = co_await cams_op;
  if (!cams) co_return out.failed(cams.error().text);
  auto session_op = core.getSessionStatus();
  auto session = co_await session_op;
  if (!session) co_return out.failed(session.error().text);
  out.change = {.session = *session,
                .cameraSlots = *cams,
                .connectedDevices = *devices,
                .trustedDevices = *trusted,
                .clearError = true};
  co_return out;
}

async::Task<void> DesktopStudioController::respondConnectionRequest(std::int64_t requestId,
                                                                    QString decision) {
  VX_LIFE();
  auto& core = *services_.core;
  VX_AWAIT(answered, core.respondConnectionRequest(requestId, decision));
  if (!answered) co_return replace({.errorMessage = text_of(answered.error())});
  VX_AWAIT(pending, core.getPendingConnectionRequests());
  if (!pending) co_return replace({.errorMessage = text_of(pending.error())});
  VX_AWAIT(lists, readTrustAndDevices());
  if (lists.error) co_return replace({.errorMessage = *lists.error});
  // Joined to the other readings so that the answered request disappears in the same replacement
  // that shows its effect on trust and devices.
  lists.change.pendingRequests = *pending;
  replace(std::move(lists.change));
}

async::Task<void> DesktopStudioController::revokeTrustedDevice(QString deviceId) {
  VX_LIFE();
  VX_AWAIT(revoked, services_.core->revokeTrustedDevice(deviceId));
  if (!revoked) co_return replace({.errorMessage = text_of(revoked.error())});
  // Revoking can affect more than the trusted list, so devices, slots and session are read again
  // too. Pending requests are left to the poll.
  VX_AWAIT(lists, readTrustAndDevices());
  if (lists.error) co_return replace({.errorMessage = *lists.error});
  replace(std::move(lists.change));
}

async::Task<void> DesktopStudioController::toggleAutoAcceptTrusted() {
  VX_LIFE();
  VX_AWAIT(stored, services_.core->setAutoAcceptTrusted(!state_.autoAcceptTrusted));
  if (!stored) co_return replace({.errorMessage = text_of(stored.error())});
  // Stores the value the core answered with, not the one asked for.
  replace({.autoAcceptTrusted = *stored, .clearError = true});
}

async::Task<void> DesktopStudioController::scanUsbDevices() {
  VX_LIFE();
  VX_AWAIT(phones, services_.core->scanUsbPhones());
  if (!phones) co_return replace({.errorMessage = text_of(phones.error())});
  const QString text =
      phones->empty()
          ? QStringLiteral("No USB phones detected (plug in Android/iOS USB cable or enable USB tethering).")
          : QStringLiteral("Detected %1 USB device(s) ready for < 28 ms cable handoff.").arg(phones->size());
  replace({.usbPhones = *phones, .statusBanner = text, .clearError = true});
}

async::Task<void> DesktopStudioController::registerVirtualCameraDriver() {
  VX_LIFE();
  // Stored before the wait, so the user reads why a system prompt appears while the call is
  // pending.
  replace({.statusBanner =
               QStringLiteral("Requesting Administrator UAC to install/update Windows 11 Vantorelix Camera..."),
           .clearError = true});
  VX_AWAIT(text, services_.texture->registerVirtualCameraDriver());
  if (!text) co_return;
  VX_AWAIT(status, services_.texture->getVirtualCameraDriverStatus());
  if (!status) co_return;
  // Success is recognized by this phrase in the plug-in's text. If the wording changes,
  // virtualCameraActive is no longer set here.
  if (text->contains(QLatin1String("active in Windows 11"))) {
    VX_AWAIT_VOID(applyControl({.virtualCameraActive = true}));
  }
  replace({.driverStatus = *status, .statusBanner = *text});
}

void DesktopStudioController::setLocaleCode(std::optional<QString> code) {
  // A change with no localeCode does not touch the locale, so going back to none needs the
  // separate clearLocale flag.
  if (code) {
    replace({.localeCode = *code});
  } else {
    replace({.clearLocale = true});
  }
}

// The quiet check, used at start-up and when automatic checks are switched on: with no offer it
// leaves the state alone. An offer also resets updateDismissed, so a notice dismissed earlier
// shows again.
async::Task<void> DesktopStudioController::checkForAppUpdate() {
  VX_LIFE();
  auto updates = services_.updates;
  auto check = async::awaitCallback<std::optional<DesktopUpdateInfo>>(
      [updates](std::function<void(std::optional<DesktopUpdateInfo>)> done) {
        updates->checkForUpdate(std::move(done));
      });
  auto offer = co_await check;
  if (life.expired() || !offer) co_return;
  replace({.availableUpdate = *offer, .updateDismissed = false});
}

// The check the user asks for differs from the quiet one in its banners, including one when there
// is nothing new.
async::Task<void> DesktopStudioController::checkForUpdateNow() {
  VX_LIFE();
  replace({.statusBanner = QStringLiteral("Checking for updates...")});
  auto updates = services_.updates;
  auto check = async::awaitCallback<std::optional<DesktopUpdateInfo>>(
      [updates](std::function<void(std::optional<DesktopUpdateInfo>)> done) {
        updates->checkForUpdate(std::move(done));
      });
  auto offer = co_await check;
  if (life.expired()) co_return;
  if (!offer) co_return replace({.statusBanner = QStringLiteral("You are on the latest version.")});
  replace({.availableUpdate = *offer,
           .updateDismissed = false,
           .statusBanner = QStringLiteral("Vantorelix Studio v") + offer->version + QStringLiteral(" is available.")});
}

async::Task<void> DesktopStudioController::setAutoUpdateCheck(bool enabled) {
  VX_LIFE();
  replace({.autoUpdateCheck = enabled});
  services_.prefs->saveAutoCheck(enabled);
  if (enabled) {
    auto check = checkForAppUpdate();
  } else {
    // Switching the checks off also hides a notice on show; the offer itself stays in the state.
    replace({.updateDismissed = true});
  }
  // The body has no co_await, so this statement is what makes the function a coroutine.
  co_return;
}

async::Task<void> DesktopStudioController::downloadAndInstallUpdate() {
  VX_LIFE();
  // updateDownloading is set before the wait below, so a second call during a download returns
  // here.
  if (!state_.availableUpdate || state_.updateDownloading) co_return;
  // Copied because a check that finishes during the download may replace availableUpdate.
  const auto offer = *state_.availableUpdate;
  replace({.updateDownloading = true,
           .statusBanner = QStringLiteral("Downloading Vantorelix Studio v") + offer.version +
                           QStringLiteral(" & verifying SHA-256..."),
           .clearError = true});
  auto updates = services_.updates;
  auto download = async::awaitCallback<QString>([updates, offer](std::function<void(QString)> done) {
    updates->downloadAndLaunchUpdate(offer, std::move(done));
  });
  auto text = co_await download;
  if (life.expired()) co_return;
  // The service reports its outcome as plain text, shown as it is; clearing the flag allows
  // another attempt.
  replace({.updateDownloading = false, .statusBanner = text});
}

// Hides the notice but keeps the offer, so downloadAndInstallUpdate still works afterwards.
void DesktopStudioController::dismissUpdateNotice() { replace({.updateDismissed = true}); }

}  // namespace app::controller
