// Owns the studio's state and drives everything from it: the one-time
// start-up, the 1 s telemetry poll, the 50 ms test pattern and every user
// action, each a fixed sequence of core and plug-in calls ending in a new
// state. Runs on the UI thread's event loop; actions interleave at their
// waits and the last replacement wins, except that a poll does not replace
// what was stored after its reads began. A controller destroyed while an
// action waits lets that action end quietly when it resumes.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>

#include "app/async/task.h"
#include "app/client/desktop_core_client.h"
#include "app/controller/desktop_studio_state.h"
#include "app/texture/vx_texture.h"
#include "app/update/desktop_update_prefs.h"
#include "app/update/desktop_update_service.h"

namespace app::controller {

struct StudioServices {
  std::shared_ptr<client::DesktopCoreClient> core;
  std::shared_ptr<texture::VxTexturePlatform> texture;
  std::shared_ptr<update::DesktopUpdateService> updates;
  std::shared_ptr<update::DesktopUpdatePrefs> prefs;
};

struct StudioTimings {
  int telemetryMs = 1000;
  int patternMs = 50;
};

class DesktopStudioController : public QObject {
  Q_OBJECT

 public:
  explicit DesktopStudioController(StudioServices services, StudioTimings timings = {},
                                   QObject* parent = nullptr);
  // Cancels the timers and, without waiting, switches the virtual camera
  // off and disposes the preview texture.
  ~DesktopStudioController() override;

  const DesktopStudioState& state() const { return state_; }
  bool patternRunning() const { return pattern_.isActive(); }
  bool telemetryRunning() const { return telemetry_.isActive(); }

  async::Task<void> bootstrap();
  async::Task<void> telemetryTick();

  async::Task<void> selectCameraSlot(std::int64_t slot);
  async::Task<void> selectSecondaryCameraSlot(std::int64_t slot);
  async::Task<void> swapPrimaryAndSecondaryCameras();
  async::Task<void> setMultiCamLayout(QString layoutMode, std::optional<std::int64_t> primarySlot = {},
                                      std::optional<std::int64_t> secondarySlot = {});
  async::Task<void> setAudioSourceSlot(std::optional<std::int64_t> slot);
  async::Task<void> disconnectDevice(std::int64_t slot);
  async::Task<void> selectLens(QString lens);
  async::Task<void> selectResolution(QString label, std::int64_t fps);
  async::Task<void> togglePrivacyShutter();
  async::Task<void> toggleMirror();
  async::Task<void> toggleVirtualCamera();
  async::Task<void> toggleVirtualMic();
  async::Task<void> selectAudioOutputDevice(QString deviceId);
  struct FxChange {
    std::optional<double> exposureEv{};
    std::optional<double> contrast{};
    std::optional<double> saturation{};
    std::optional<double> temperature{};
    std::optional<double> zoom{};
  };
  async::Task<void> updateFx(FxChange change);
  async::Task<void> applyPresetLut(QString title, QString cubeText);
  void toggleRuleOfThirds();
  async::Task<void> refreshQrCode();
  async::Task<void> toggleReceiver();
  async::Task<void> respondConnectionRequest(std::int64_t requestId, QString decision);
  async::Task<void> revokeTrustedDevice(QString deviceId);
  async::Task<void> toggleAutoAcceptTrusted();
  async::Task<void> scanUsbDevices();
  async::Task<void> registerVirtualCameraDriver();
  void setLocaleCode(std::optional<QString> code);
  async::Task<void> checkForUpdateNow();
  async::Task<void> setAutoUpdateCheck(bool enabled);
  async::Task<void> downloadAndInstallUpdate();
  void dismissUpdateNotice();

 signals:
  // Every replacement of the state, even one that changed nothing.
  void stateChanged();

 private:
  void replace(StudioStateChange change);
  void startTelemetryPoller();
  void startPatternTicker(std::int64_t textureId);
  void patternTick();
  async::Task<void> applyControl(client::StudioControlUpdate update);
  async::Task<void> checkForAppUpdate();
  async::Task<void> sendLayout(const DesktopSessionView& s);
  // The reads that follow a change of trust: trusted devices, connected
  // devices, slots, session; the first failure's text, or the change.
  struct Lists {
    StudioStateChange change;
    std::optional<QString> error;
    Lists failed(QString text) {
      error = std::move(text);
      return *this;
    }
  };
  async::Task<Lists> readTrustAndDevices();

  StudioServices services_;
  StudioTimings timings_;
  DesktopStudioState state_;
  QTimer pattern_;
  QTimer telemetry_;
  std::int64_t testFrame_ = 0;
  std::optional<std::int64_t> patternTexture_;
  std::optional<std::int64_t> textureId_;
  // Counts the replacements of anything the poll reads, so that a poll can
  // tell whether one landed while it waited.
  std::uint64_t polledChanges_ = 0;
  // Gone with the controller; a waiting action checks it when it resumes.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace app::controller
