// Everything the studio window shows, as one immutable value. The
// controller holds the current one and replaces it with a changed copy after
// every poll and action; nothing else writes it.
#pragma once

#include <QString>
#include <optional>
#include <vector>

#include "app/client/views.h"
#include "app/texture/vx_texture.h"
#include "app/update/desktop_update_info.h"

namespace app::controller {

using client::DesktopCameraSlot;
using client::DesktopConnectedDevice;
using client::DesktopCoreSummary;
using client::DesktopPairingQr;
using client::DesktopPendingRequest;
using client::DesktopSessionView;
using client::DesktopStudioFx;
using client::DesktopTrustedDevice;
using client::DesktopUsbPhone;
using texture::AudioOutputDevice;
using texture::VirtualCameraDriverStatus;
using update::DesktopUpdateInfo;

// The fields a copy replaces; an absent one keeps the old value (so no
// optional field can be emptied this way, except by the two flags).
struct StudioStateChange {
  std::optional<bool> initialized{};
  std::optional<DesktopCoreSummary> coreInfo{};
  std::optional<DesktopPairingQr> pairingQr{};
  std::optional<DesktopSessionView> session{};
  std::optional<DesktopStudioFx> studioFx{};
  std::optional<std::vector<DesktopCameraSlot>> cameraSlots{};
  std::optional<std::vector<DesktopConnectedDevice>> connectedDevices{};
  std::optional<std::vector<DesktopPendingRequest>> pendingRequests{};
  std::optional<std::vector<DesktopTrustedDevice>> trustedDevices{};
  std::optional<bool> autoAcceptTrusted{};
  std::optional<std::vector<DesktopUsbPhone>> usbPhones{};
  std::optional<std::vector<AudioOutputDevice>> audioDevices{};
  std::optional<QString> selectedAudioDeviceId{};
  std::optional<bool> audioOutputActive{};
  std::optional<std::int64_t> textureId{};
  std::optional<QString> textureBackend{};
  std::optional<bool> showRuleOfThirds{};
  std::optional<QString> localeCode{};
  std::optional<VirtualCameraDriverStatus> driverStatus{};
  std::optional<DesktopUpdateInfo> availableUpdate{};
  std::optional<bool> updateDismissed{};
  std::optional<bool> updateDownloading{};
  std::optional<bool> autoUpdateCheck{};
  std::optional<QString> statusBanner{};
  std::optional<QString> errorMessage{};
  bool clearError = false;   // wins over errorMessage
  bool clearLocale = false;  // wins over localeCode
};

struct DesktopStudioState {
  bool initialized = false;
  std::optional<DesktopCoreSummary> coreInfo;
  std::optional<DesktopPairingQr> pairingQr;
  std::optional<DesktopSessionView> session;
  DesktopStudioFx studioFx;  // neutral: 0, 1, 1, 0, 1, no LUT
  std::vector<DesktopCameraSlot> cameraSlots;
  std::vector<DesktopConnectedDevice> connectedDevices;
  std::vector<DesktopPendingRequest> pendingRequests;
  std::vector<DesktopTrustedDevice> trustedDevices;
  bool autoAcceptTrusted = true;
  std::vector<DesktopUsbPhone> usbPhones;
  std::vector<AudioOutputDevice> audioDevices;
  QString selectedAudioDeviceId;
  bool audioOutputActive = false;
  std::optional<std::int64_t> textureId;
  QString textureBackend = QStringLiteral("Initializing native surface...");
  bool showRuleOfThirds = false;
  std::optional<QString> localeCode;
  std::optional<VirtualCameraDriverStatus> driverStatus;
  std::optional<DesktopUpdateInfo> availableUpdate;
  bool updateDismissed = false;
  bool updateDownloading = false;
  bool autoUpdateCheck = true;
  std::optional<QString> statusBanner;
  std::optional<QString> errorMessage;

  [[nodiscard]] DesktopStudioState copyWith(const StudioStateChange& c) const&;
  // The same, taking this state's and the change's values instead of
  // copying them: for the holder that replaces its state with the result.
  [[nodiscard]] DesktopStudioState copyWith(StudioStateChange&& c) &&;
};

}  // namespace app::controller
