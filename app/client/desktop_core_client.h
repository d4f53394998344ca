// The typed facade through which the studio reaches the core: every
// operation waits for the bridge to be ready, calls one bridge function and
// maps the record to its view. It keeps no state and catches nothing: each
// failure reaches the caller as the bridge produced it.
#pragma once

#include <optional>
#include <vector>

#include "app/async/task.h"
#include "app/bridge/call_error.h"
#include "app/client/views.h"

namespace app::client {

using bridge::CallResult;

// A partial change: the caller sets just the fields it means to alter. With none set the update is
// still valid and simply returns the current session.
struct StudioControlUpdate {
  std::optional<bool> privacyShutter{};
  std::optional<bool> mirrorHorizontal{};
  std::optional<bool> virtualCameraActive{};
  // DesktopSessionView has no matching field, so the session returned by the update does not show
  // the result of this one.
  std::optional<bool> virtualMicActive{};
  // Wider than the core's 8-bit slot; this type does not check the range.
  std::optional<std::int64_t> activeCameraSlot{};
  std::optional<QString> activeLens{};
  std::optional<QString> resolutionLabel{};
  std::optional<std::int64_t> fpsTarget{};
};

struct StudioFxUpdate {
  std::optional<double> exposureEv{};
  std::optional<double> contrast{};
  std::optional<double> saturation{};
  std::optional<double> temperature{};
  std::optional<double> zoom{};
};

// The interface the controller is given, held there through a shared pointer, so another
// implementation can stand in for the bridge. The virtual destructor allows deletion through this
// type.
class DesktopCoreClient {
 public:
  // Two layers: the task says when the operation is finished, the CallResult inside says whether
  // it succeeded. A finished task can therefore still hold an error, and the value may be read
  // only after checking for one.
  template <class T>
  using Op = async::Task<CallResult<T>>;
  virtual ~DesktopCoreClient() = default;

  // Parameters are taken by value throughout. The implementations are coroutines, which keep their
  // own copies in the frame; a reference could outlive the caller's argument.
  virtual Op<DesktopCoreSummary> initCore(QString deviceName) = 0;
  // Yields the port the core reports for the receiver.
  virtual Op<std::int64_t> startReceiver() = 0;
  virtual Op<void> stopReceiver() = 0;
  virtual Op<DesktopPairingQr> createPairingQr(std::optional<std::int64_t> port) = 0;
  virtual Op<DesktopSessionView> getSessionStatus() = 0;
  virtual Op<std::vector<DesktopCameraSlot>> getMultiCamSlots() = 0;
  virtual Op<std::vector<DesktopConnectedDevice>> getConnectedDevices() = 0;
  virtual Op<std::vector<DesktopTrustedDevice>> getTrustedDevices() = 0;
  // Takes the deviceId of an entry from getTrustedDevices.
  virtual Op<bool> revokeTrustedDevice(QString deviceId) = 0;
  virtual Op<bool> getAutoAcceptTrusted() = 0;
  virtual Op<bool> setAutoAcceptTrusted(bool enabled) = 0;
  virtual Op<std::vector<DesktopPendingRequest>> getPendingConnectionRequests() = 0;
  // The id comes from getPendingConnectionRequests, and a negative one is refused as an Argument
  // error. Decisions in use are "allow_once", "always_trust" and "deny".
  virtual Op<void> respondConnectionRequest(std::int64_t requestId, QString decision) = 0;
  virtual Op<std::vector<DesktopUsbPhone>> scanUsbPhones() = 0;
  // An empty slot removes the explicit choice. Like the other session commands, it returns the
  // session after the change, which saves a second getSessionStatus call.
  virtual Op<DesktopSessionView> setAudioSourceSlot(std::optional<std::int64_t> slot) = 0;
  virtual Op<DesktopSessionView> disconnectConnectedDevice(std::int64_t slot) = 0;
  virtual Op<DesktopSessionView> setMultiCamLayout(QString layoutMode,
                                                   std::optional<std::int64_t> primarySlot,
                                                   std::optional<std::int64_t> secondarySlot) = 0;
  virtual Op<DesktopSessionView> updateStudioControl(StudioControlUpdate update) = 0;
  virtual Op<DesktopStudioFx> getStudioFx() = 0;
  virtual Op<DesktopStudioFx> updateStudioFx(StudioFxUpdate update) = 0;
  virtual Op<DesktopStudioFx> loadCubeLut(QString cubeText) = 0;
};

// Has no data members, so instances are interchangeable: they all reach the same bridge instance,
// and what one changes another sees.
class NuvicDesktopCoreClient : public DesktopCoreClient {
 public:
  Op<DesktopCoreSummary> initCore(QString deviceName) override;
  Op<std::int64_t> startReceiver() override;
  Op<void> stopReceiver() override;
  Op<DesktopPairingQr> createPairingQr(std::optional<std::int64_t> port) override;
  Op<DesktopSessionView> getSessionStatus() override;
  Op<std::vector<DesktopCameraSlot>> getMultiCamSlots() override;
  Op<std::vector<DesktopConnectedDevice>> getConnectedDevices() override;
  Op<std::vector<DesktopTrustedDevice>> getTrustedDevices() override;
  Op<bool> revokeTrustedDevice(QString deviceId) override;
  Op<bool> getAutoAcceptTrusted() override;
  Op<bool> setAutoAcceptTrusted(bool enabled) override;
  Op<std::vector<DesktopPendingRequest>> getPendingConnectionRequests() override;
  Op<void> respondConnectionRequest(std::int64_t requestId, QString decision) override;
  Op<std::vector<DesktopUsbPhone>> scanUsbPhones() override;
  Op<DesktopSessionView> setAudioSourceSlot(std::optional<std::int64_t> slot) override;
  Op<DesktopSessionView> disconnectConnectedDevice(std::int64_t slot) override;
  Op<DesktopSessionView> setMultiCamLayout(QString layoutMode,
                                           std::optional<std::int64_t> primarySlot,
                                           std::optional<std::int64_t> secondarySlot) override;
  Op<DesktopSessionView> updateStudioControl(StudioControlUpdate update) override;
  Op<DesktopStudioFx> getStudioFx() override;
  Op<DesktopStudioFx> updateStudioFx(StudioFxUpdate update) override;
  Op<DesktopStudioFx> loadCubeLut(QString cubeText) override;
};

}  // namespace app::client
