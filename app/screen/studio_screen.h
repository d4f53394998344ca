// The studio window's one screen: header with the live pill and actions, at
// most one status strip, the preview stage (telemetry, camera slots,
// layouts, the 16:9 preview and its toggles) and the inspector column. It
// shows every new controller state and turns gestures into controller
// calls; showing a state never calls the controller. Each pending
// connection request is put to the user once, in its own prompt.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <array>
#include <set>

#include "app/controller/desktop_studio_controller.h"
#include "app/screen/dialogs.h"
#include "app/screen/studio_side_panel.h"
#include "app/ui/l10n.h"
#include "app/ui/widgets.h"

namespace platform::embedding {
class QtTextureRegistrar;
class TextureView;
}  // namespace platform::embedding

namespace app::screen {

// The preview's layers in one 16:9 box: the fallback panel or the texture,
// the thirds grid (lets the pointer through) and the privacy overlay.
class PreviewStack : public QWidget {
  Q_OBJECT

 public:
  PreviewStack(platform::embedding::QtTextureRegistrar* textures, QWidget* parent = nullptr);
  void apply(const controller::DesktopStudioState& state, const ui::VxLocalizations& l10n);
  QRect box() const;
  ui::PrivacyShutterOverlay* overlay() const { return overlay_; }
  QWidget* thirds() const { return thirds_; }
  QWidget* fallback() const { return fallback_; }
  platform::embedding::TextureView* texture() const { return texture_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* fallback_;
  QLabel* fallbackText_;
  platform::embedding::TextureView* texture_ = nullptr;
  QWidget* thirds_;
  ui::PrivacyShutterOverlay* overlay_;
};

class DesktopStudioScreen : public QWidget {
  Q_OBJECT

 public:
  // `textures` may be null (no preview texture can be shown then). The
  // controller's bootstrap is queued here, once.
  DesktopStudioScreen(controller::DesktopStudioController* controller,
                      platform::embedding::QtTextureRegistrar* textures, QWidget* parent = nullptr);

  // Shows `state` with this widget's language; used for every new state.
  void apply(const controller::DesktopStudioState& state);

  void showSettingsDialog();
  void showUpdateDialog(const controller::DesktopUpdateInfo& offer);
  void showLegalDialog(const ui::VxLegalDocument& document, const QString& title);

  StudioInspector* inspector() const { return inspector_; }
  PreviewStack* preview() const { return preview_; }
  ui::LiveStatusPill* pill() const { return pill_; }
  const std::set<std::int64_t>& promptedRequestIds() const { return prompted_; }

 private:
  void showIncomingConnectionModal(const controller::DesktopPendingRequest& request);
  bool dialogOpen() const;
  // Runs the driver set-up; its banners are kept in setUpBanner_.
  async::Task<void> registerDriver();
  void applyStrip(const controller::DesktopStudioState& state, const ui::VxLocalizations& l10n);
  void applyStage(const controller::DesktopStudioState& state, const ui::VxLocalizations& l10n);

  controller::DesktopStudioController* controller_;
  std::set<std::int64_t> prompted_;
  // The banner the last driver set-up started here left (its request, then
  // its outcome): the driver strip shows it too while it is the banner.
  std::optional<QString> setUpBanner_;
  QPointer<SettingsDialog> settings_;
  // Header.
  QLabel* title_;
  ui::LiveStatusPill* pill_;
  QLabel* deviceCount_;
  QPushButton* updateChip_;
  QPushButton* privacy_;
  QToolButton* settingsButton_;
  // Strip.
  QFrame* strip_;
  QLabel* stripText_;
  QPushButton* stripButton_;
  // Stage.
  std::array<ui::TelemetryChip*, 3> telemetry_{};
  QWidget* slotRow_;
  std::vector<std::pair<std::int64_t, QPushButton*>> slotChips_;
  QWidget* layoutRow_;
  std::array<QPushButton*, 4> layouts_{};
  QPushButton* swap_;
  PreviewStack* preview_;
  std::array<QPushButton*, 4> toggles_{};
  StudioInspector* inspector_;
  std::vector<QShortcut*> shortcuts_;
};

}  // namespace app::screen
