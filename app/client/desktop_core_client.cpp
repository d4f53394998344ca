/*
 * Carries out the studio's operations on the core by calling the bridge and turning its records
 * into views. Each operation is a coroutine that first obtains the bridge through VX_READY, then
 * makes one call and passes the result through mapped or mapped_list, or returns it as it is.
 * Calls that yield a task are awaited; the others deliver their result at once. An error skips the
 * mapping and reaches the caller unchanged. Nothing is kept between operations, so the state they
 * share is the process-wide bridge instance.
 */
#include "app/client/desktop_core_client.h"

#include "app/bridge/nuvic.h"

namespace app::client {

namespace b = app::bridge;

namespace {

// Asks the loader before every operation, so no caller has to initialise the bridge first. The
// returned pointer belongs to the bridge instance and must not be deleted.
CallResult<b::VantorelixNuvicApi*> ready() {
  auto init = b::VantorelixCoreLoader::ensureInitialized();
  if (!init) return core::unexpected(init.error());
  return b::VantorelixNuvic::instance().api();
}

// The records are the reply's own: their texts move into the views.
template <class R, class F>
auto mapped(CallResult<R> r, F f) -> CallResult<decltype(f(std::move(*r)))> {
  // On failure `f` is not called and the error passes through as it came. On success `f` gets the
  // record as an rvalue, so a mapper may take it by && and move its texts, or by const& and copy
  // them.
  if (!r) return core::unexpected(r.error());
  return f(std::move(*r));
}

// Maps the records in order, one view for each. The r->front() in the types is never evaluated, so
// an empty list is fine and gives an empty vector.
template <class R, class F>
auto mapped_list(CallResult<std::vector<R>> r, F f)
    -> CallResult<std::vector<decltype(f(std::move(r->front())))>> {
  if (!r) return core::unexpected(r.error());
  std::vector<decltype(f(std::move(r->front())))> out;
  out.reserve(r->size());
  for (auto& x : *r) out.push_back(f(std::move(x)));
  return out;
}

// Keeps "no value" apart from 0: an empty input stays empty, while slot 0 becomes an optional
// holding 0.
std::optional<std::int64_t> widen(std::optional<std::uint8_t> v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// Shared by getSessionStatus and the commands that answer with the session, so a field added to
// the view needs filling only here. Fields the view lacks, such as status and rttMs, are dropped.
DesktopSessionView mapSession(b::SessionStatusSnapshot&& s) {
  DesktopSessionView v;
  v.transport = std::move(s.transport);
  // The optional is spelled out because the conditional needs one common type, and a bare uint16_t
  // and nullopt have none.
  v.receiverPort = s.receiverPort ? std::optional<std::int64_t>(*s.receiverPort) : std::nullopt;
  v.virtualCameraActive = s.virtualCameraActive;
  v.activeCameraSlot = s.activeCameraSlot;
  v.secondaryCameraSlot = s.secondaryCameraSlot;
  v.layoutMode = std::move(s.layoutMode);
  v.audioSourceSlot = widen(s.audioSourceSlot);
  v.activeLens = std::move(s.activeLens);
  v.resolutionLabel = std::move(s.resolutionLabel);
  v.fpsTarget = s.fpsTarget;
  v.measuredFps = s.measuredFps;
  // A plain cast would turn a count above INT64_MAX into a negative one; this stops at the maximum
  // instead.
  v.videoFramesReceived = saturating_i64(s.videoFramesReceived);
  v.audioLevel = s.audioLevel;
  v.audioFramesReceived = saturating_i64(s.audioFramesReceived);
  v.privacyShutter = s.privacyShutter;
  v.mirrorHorizontal = s.mirrorHorizontal;
  v.latencyMs = s.latencyMs;
  v.bitrateKbps = s.bitrateKbps;
  return v;
}

// Serves all three effect operations. Tint, bokeh strength, LUT intensity and the accelerator have
// no place in the view and are left behind.
DesktopStudioFx mapFx(b::StudioFxSnapshot&& f) {
  DesktopStudioFx v;
  v.exposureEv = f.exposureEv;
  v.contrast = f.contrast;
  v.saturation = f.saturation;
  v.temperature = f.temperature;
  v.zoom = f.zoom;
  v.lutTitle = std::move(f.lutTitle);
  v.lutSize = f.lutSize ? std::optional<std::int64_t>(*f.lutSize) : std::nullopt;
  return v;
}

}  // namespace

// Declares `api` in the calling coroutine, or ends that coroutine with the loader's error. It must
// co_return, where VX_TRY uses return, because a coroutine body may not contain a plain return. It
// expands to several statements, so it cannot be the sole body of an if.
#define VX_READY(api)                                 \
  auto api##_ready = ready();                         \
  if (!api##_ready) co_return core::unexpected(api##_ready.error()); \
  auto* api = *api##_ready

// Only the device name is supplied; the bridge's second argument is left empty.
DesktopCoreClient::Op<DesktopCoreSummary> NuvicDesktopCoreClient::initCore(QString deviceName) {
  VX_READY(api);
  co_return mapped(api->initCore(deviceName, std::nullopt), [](const b::CoreInfo& i) {
    return DesktopCoreSummary{i.appVersion, i.deviceId, i.virtualCameraBackend, i.audioSinkBackend};
  });
}

DesktopCoreClient::Op<std::int64_t> NuvicDesktopCoreClient::startReceiver() {
  VX_READY(api);
  // The task is held in a named local, so it lives in this coroutine's frame for as long as the
  // await is suspended.
  auto call = api->startDesktopReceiver(48291);
  auto port = co_await call;
  // The caller gets the port from the reply, not the constant passed above, so it should use this
  // value when it tells others where to connect.
  co_return mapped(std::move(port), [](std::uint16_t p) { return std::int64_t(p); });
}

DesktopCoreClient::Op<void> NuvicDesktopCoreClient::stopReceiver() {
  VX_READY(api);
  auto call = api->stopDesktopReceiver();
  co_return co_await call;
}

DesktopCoreClient::Op<DesktopPairingQr> NuvicDesktopCoreClient::createPairingQr(
    std::optional<std::int64_t> port) {
  VX_READY(api);
  // An empty port is passed on as empty; no default is filled in here.
  auto call = api->createPairingQr(port);
  auto qr = co_await call;
  co_return mapped(std::move(qr), [](const b::PairingQrInfo& q) { return DesktopPairingQr{q.qrPayload}; });
}

DesktopCoreClient::Op<DesktopSessionView> NuvicDesktopCoreClient::getSessionStatus() {
  VX_READY(api);
  co_return mapped(api->getSessionStatus(), mapSession);
}

DesktopCoreClient::Op<std::vector<DesktopCameraSlot>> NuvicDesktopCoreClient::getMultiCamSlots() {
  VX_READY(api);
  co_return mapped_list(api->getMultiCamSlots(), [](b::CameraSlotInfo&& s) {
    return DesktopCameraSlot{s.slot, std::move(s.label), s.isConnected, s.isActive};
  });
}

DesktopCoreClient::Op<std::vector<DesktopConnectedDevice>>
NuvicDesktopCoreClient::getConnectedDevices() {
  VX_READY(api);
  co_return mapped_list(api->getConnectedDevices(), [](b::ConnectedDeviceInfo&& d) {
    return DesktopConnectedDevice{d.slot,
                                  std::move(d.deviceName),
                                  std::move(d.platform),
                                  std::move(d.remoteAddress),
                                  std::move(d.transport),
                                  d.isActive,
                                  d.isSecondary,
                                  d.isAudioSource,
                                  d.isAudioPinned,
                                  d.fps,
                                  d.bitrateKbps,
                                  d.rttMs,
                                  d.audioLevel};
  });
}

DesktopCoreClient::Op<std::vector<DesktopTrustedDevice>> NuvicDesktopCoreClient::getTrustedDevices() {
  VX_READY(api);
  co_return mapped_list(api->getTrustedDevices(), [](b::TrustedDeviceInfo&& t) {
    return DesktopTrustedDevice{std::move(t.deviceId), std::move(t.name), std::move(t.platform),
                                std::move(t.remoteAddress)};
  });
}

DesktopCoreClient::Op<bool> NuvicDesktopCoreClient::revokeTrustedDevice(QString deviceId) {
  VX_READY(api);
  // Two outcomes stay separate: a failed call is an error in the result, while false is a
  // successful answer from the core.
  co_return api->revokeTrustedDevice(deviceId);
}

DesktopCoreClient::Op<bool> NuvicDesktopCoreClient::getAutoAcceptTrusted() {
  VX_READY(api);
  co_return api->getAutoAcceptTrusted();
}

DesktopCoreClient::Op<bool> NuvicDesktopCoreClient::setAutoAcceptTrusted(bool enabled) {
  VX_READY(api);
  co_return api->setAutoAcceptTrusted(enabled);
}

DesktopCoreClient::Op<std::vector<DesktopPendingRequest>>
NuvicDesktopCoreClient::getPendingConnectionRequests() {
  VX_READY(api);
  co_return mapped_list(api->getPendingConnectionRequests(),
                        [](b::PendingConnectionRequestInfo&& p) {
                          // The id becomes signed for the view, and respondConnectionRequest casts
                          // it back. Ids up to INT64_MAX survive that round trip unchanged.
                          return DesktopPendingRequest{saturating_i64(p.requestId),
                                                       std::move(p.deviceName),
                                                       std::move(p.platform),
                                                       std::move(p.remoteAddress),
                                                       std::move(p.verificationCode),
                                                       std::move(p.verificationWords),
                                                       p.alreadyTrusted};
                        });
}

DesktopCoreClient::Op<void> NuvicDesktopCoreClient::respondConnectionRequest(std::int64_t requestId,
                                                                             QString decision) {
  VX_READY(api);
  // Must come before the cast to unsigned, which would turn -1 into 18446744073709551615 and send
  // it as a real id. As VX_READY runs first, a bridge that is not ready is reported ahead of a bad
  // id.
  if (requestId < 0) {
    co_return b::call_error(b::CallError::Kind::Argument,
                            QStringLiteral("request id %1 is out of range").arg(requestId));
  }
  co_return api->respondConnectionRequest(static_cast<std::uint64_t>(requestId), decision);
}

DesktopCoreClient::Op<std::vector<DesktopUsbPhone>> NuvicDesktopCoreClient::scanUsbPhones() {
  VX_READY(api);
  auto call = api->scanUsbPhones();
  auto phones = co_await call;
  co_return mapped_list(std::move(phones), [](const b::UsbPhoneInfo& u) {
    return DesktopUsbPhone{u.platform, u.displayName};
  });
}

DesktopCoreClient::Op<DesktopSessionView> NuvicDesktopCoreClient::setAudioSourceSlot(
    std::optional<std::int64_t> slot) {
  VX_READY(api);
  // The slot goes on as a 64-bit optional without a range check here. An empty one clears the
  // choice of source, and the session that comes back then has no audioSourceSlot.
  co_return mapped(api->setAudioSourceSlot(slot), mapSession);
}

DesktopCoreClient::Op<DesktopSessionView> NuvicDesktopCoreClient::disconnectConnectedDevice(
    std::int64_t slot) {
  VX_READY(api);
  co_return mapped(api->disconnectConnectedDevice(slot), mapSession);
}

DesktopCoreClient::Op<DesktopSessionView> NuvicDesktopCoreClient::setMultiCamLayout(
    QString layoutMode, std::optional<std::int64_t> primarySlot,
    std::optional<std::int64_t> secondarySlot) {
  VX_READY(api);
  co_return mapped(api->setMultiCamLayout(layoutMode, primarySlot, secondarySlot), mapSession);
}

DesktopCoreClient::Op<DesktopSessionView> NuvicDesktopCoreClient::updateStudioControl(
    StudioControlUpdate u) {
  VX_READY(api);
  // The fields are copied one by one, so a new field in StudioControlUpdate has no effect until it
  // is added here. Empty optionals are handed on as empty.
  b::VantorelixNuvicApi::StudioControl c;
  c.privacyShutter = u.privacyShutter;
  c.mirrorHorizontal = u.mirrorHorizontal;
  c.virtualCameraActive = u.virtualCameraActive;
  c.virtualMicActive = u.virtualMicActive;
  c.activeCameraSlot = u.activeCameraSlot;
  c.activeLens = u.activeLens;
  c.resolutionLabel = u.resolutionLabel;
  c.fpsTarget = u.fpsTarget;
  co_return mapped(api->updateStudioControl(c), mapSession);
}

DesktopCoreClient::Op<DesktopStudioFx> NuvicDesktopCoreClient::getStudioFx() {
  VX_READY(api);
  co_return mapped(api->getStudioFx(), mapFx);
}

DesktopCoreClient::Op<DesktopStudioFx> NuvicDesktopCoreClient::updateStudioFx(StudioFxUpdate u) {
  VX_READY(api);
  b::VantorelixNuvicApi::StudioFx f;
  // As with the studio controls, a new field in StudioFxUpdate must also be copied here to reach
  // the core.
  f.exposureEv = u.exposureEv;
  f.contrast = u.contrast;
  f.saturation = u.saturation;
  f.temperature = u.temperature;
  f.zoom = u.zoom;
  co_return mapped(api->updateStudioFx(f), mapFx);
}

DesktopCoreClient::Op<DesktopStudioFx> NuvicDesktopCoreClient::loadCubeLut(QString cubeText) {
  VX_READY(api);
  // Passes on the text of the cube file, not a path, so the caller reads the file. The answer
  // carries the title and size of the loaded LUT.
  co_return mapped(api->loadCubeLut(cubeText), mapFx);
}

}  // namespace app::client
