#include "app/controller/desktop_studio_state.h"

namespace app::controller {

namespace {
template <class T>
void take(T& field, const std::optional<T>& v) {
  if (v) field = *v;
}
template <class T>
void take(std::optional<T>& field, const std::optional<T>& v) {
  if (v) field = *v;
}
}  // namespace

DesktopStudioState DesktopStudioState::copyWith(const StudioStateChange& c) const {
  DesktopStudioState s = *this;
  take(s.initialized, c.initialized);
  take(s.coreInfo, c.coreInfo);
  take(s.pairingQr, c.pairingQr);
  take(s.session, c.session);
  take(s.studioFx, c.studioFx);
  take(s.cameraSlots, c.cameraSlots);
  take(s.connectedDevices, c.connectedDevices);
  take(s.pendingRequests, c.pendingRequests);
  take(s.trustedDevices, c.trustedDevices);
  take(s.autoAcceptTrusted, c.autoAcceptTrusted);
  take(s.usbPhones, c.usbPhones);
  take(s.audioDevices, c.audioDevices);
  take(s.selectedAudioDeviceId, c.selectedAudioDeviceId);
  take(s.audioOutputActive, c.audioOutputActive);
  take(s.textureId, c.textureId);
  take(s.textureBackend, c.textureBackend);
  take(s.showRuleOfThirds, c.showRuleOfThirds);
  take(s.localeCode, c.localeCode);
  take(s.driverStatus, c.driverStatus);
  take(s.availableUpdate, c.availableUpdate);
  take(s.updateDismissed, c.updateDismissed);
  take(s.updateDownloading, c.updateDownloading);
  take(s.autoUpdateCheck, c.autoUpdateCheck);
  take(s.statusBanner, c.statusBanner);
  take(s.errorMessage, c.errorMessage);
  if (c.clearLocale) s.localeCode.reset();
  if (c.clearError) s.errorMessage.reset();
  return s;
}

}  // namespace app::controller
