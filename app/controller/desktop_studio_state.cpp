/*
 * Builds the next studio state from the current one and a set of changes. Both copyWith overloads
 * go through one template, which either copies the values or moves them, depending on how the
 * change was passed.
 */
#include "app/controller/desktop_studio_state.h"

namespace app::controller {

namespace {
// `field` takes the change's value when it has one; moved when the change is
// an rvalue.
template <class T, class V>
void take(T& field, V&& v) {
  // Dereferencing an rvalue optional yields an rvalue, so strings and lists are moved out of a
  // change that is given up and copied out of a const one.
  if (v) field = *std::forward<V>(v);
}

template <class Change>
DesktopStudioState changed(DesktopStudioState s, Change&& c) {
  // Forwarding c repeatedly is sound because each line moves from a different member.
  take(s.initialized, std::forward<Change>(c).initialized);
  take(s.coreInfo, std::forward<Change>(c).coreInfo);
  take(s.pairingQr, std::forward<Change>(c).pairingQr);
  take(s.session, std::forward<Change>(c).session);
  take(s.studioFx, std::forward<Change>(c).studioFx);
  take(s.cameraSlots, std::forward<Change>(c).cameraSlots);
  take(s.connectedDevices, std::forward<Change>(c).connectedDevices);
  take(s.pendingRequests, std::forward<Change>(c).pendingRequests);
  take(s.trustedDevices, std::forward<Change>(c).trustedDevices);
  take(s.autoAcceptTrusted, std::forward<Change>(c).autoAcceptTrusted);
  take(s.usbPhones, std::forward<Change>(c).usbPhones);
  take(s.audioDevices, std::forward<Change>(c).audioDevices);
  take(s.selectedAudioDeviceId, std::forward<Change>(c).selectedAudioDeviceId);
  take(s.audioOutputActive, std::forward<Change>(c).audioOutputActive);
  take(s.textureId, std::forward<Change>(c).textureId);
  take(s.textureBackend, std::forward<Change>(c).textureBackend);
  take(s.showRuleOfThirds, std::forward<Change>(c).showRuleOfThirds);
  take(s.localeCode, std::forward<Change>(c).localeCode);
  take(s.driverStatus, std::forward<Change>(c).driverStatus);
  take(s.availableUpdate, std::forward<Change>(c).availableUpdate);
  take(s.updateDismissed, std::forward<Change>(c).updateDismissed);
  take(s.updateDownloading, std::forward<Change>(c).updateDownloading);
  take(s.autoUpdateCheck, std::forward<Change>(c).autoUpdateCheck);
  take(s.statusBanner, std::forward<Change>(c).statusBanner);
  take(s.errorMessage, std::forward<Change>(c).errorMessage);
  // The flags come after the values, so a locale given together with clearLocale is dropped.
  if (c.clearLocale) s.localeCode.reset();
  if (c.clearError) s.errorMessage.reset();
  return s;
}
}  // namespace

DesktopStudioState DesktopStudioState::copyWith(const StudioStateChange& c) const& {
  return changed(*this, c);
}

DesktopStudioState DesktopStudioState::copyWith(StudioStateChange&& c) && {
  // The old state is moved into the parameter, so it must not be read afterwards, only assigned to
  // or destroyed.
  return changed(std::move(*this), std::move(c));
}

}  // namespace app::controller
