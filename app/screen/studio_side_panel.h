// The right-hand column: the connect tab (devices, pairing QR, USB), the
// camera tab (lens, resolution, microphone, audio output) and the effects
// tab (five sliders, four looks). Built once; `apply` shows a state without
// calling the controller (signals of the persistent controls are blocked
// while it sets them), and every user gesture calls one controller action.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <array>

#include "app/controller/desktop_studio_controller.h"
#include "app/screen/connected_devices_card.h"
#include "app/screen/qr_code.h"
#include "app/screen/screen_kit.h"
#include "app/ui/l10n.h"
#include "app/ui/widgets.h"

namespace app::screen {

// One effects slider: label and value text above, the knob at the value
// clamped to its range while the text shows the value itself.
class FxSlider : public QWidget {
  Q_OBJECT

 public:
  FxSlider(double min, double max, QString suffix, QWidget* parent = nullptr);
  void apply(const QString& label, double value);
  std::function<void(double)> onChanged;
  QSlider* slider() const { return slider_; }
  QLabel* valueLabel() const { return value_; }

 private:
  double min_, max_;
  QString suffix_;
  QLabel* label_;
  QLabel* value_;
  QSlider* slider_;
};

class StudioInspector : public QTabWidget {
  Q_OBJECT

 public:
  StudioInspector(controller::DesktopStudioController* controller, QWidget* parent = nullptr);
  void apply(const controller::DesktopStudioState& state, const ui::VxLocalizations& l10n);

  ConnectedDevicesCard* devicesCard() const { return devices_; }
  QrCodeView* qrView() const { return qr_; }

 private:
  QWidget* connectTab();
  QWidget* cameraTab();
  QWidget* effectsTab();

  controller::DesktopStudioController* controller_;
  // Connect tab.
  ConnectedDevicesCard* devices_;
  QLabel* qrTitle_;
  QLabel* qrSubtitle_;
  QStackedWidget* qrStack_;
  QrCodeView* qr_;
  QLabel* qrHint_;
  QPushButton* refresh_;
  QPushButton* receiver_;
  QLabel* usbTitle_;
  QToolButton* usbScan_;
  QLabel* usbEmpty_;
  QVBoxLayout* usbList_;
  std::vector<controller::DesktopUsbPhone> usbShown_;
  // Camera tab.
  QLabel* lensTitle_;
  ui::LensSelectorBar* lenses_;
  QLabel* resolutionTitle_;
  std::array<QPushButton*, 4> resolutions_{};
  QLabel* micTitle_;
  QLabel* micIcon_;
  LevelBar* micLevel_;
  QCheckBox* audioOutput_;
  QLabel* deviceTitle_;
  QComboBox* devicesBox_;
  std::vector<controller::AudioOutputDevice> audioShown_;
  QLabel* tip_;
  // Effects tab.
  QLabel* fxTitle_;
  std::array<FxSlider*, 5> sliders_{};
  QLabel* lutTitle_;
  std::array<QPushButton*, 4> looks_{};
};

}  // namespace app::screen
