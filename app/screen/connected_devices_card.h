// The inspector's card of the phones connected now: one tile each, with the
// on-air, second-camera, microphone and disconnect buttons. Rebuilt from
// every state; buttons only ask the controller.
#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/controller/desktop_studio_controller.h"
#include "app/ui/l10n.h"

namespace app::screen {

class ConnectedDevicesCard : public QFrame {
  Q_OBJECT

 public:
  ConnectedDevicesCard(controller::DesktopStudioController* controller, QWidget* parent = nullptr);
  void apply(const controller::DesktopStudioState& state, const ui::VxLocalizations& l10n);

 private:
  QWidget* tile(const controller::DesktopConnectedDevice& device, const QString& layoutMode,
                const ui::VxLocalizations& l10n);

  controller::DesktopStudioController* controller_;
  QLabel* title_;
  QPushButton* follow_;
  QLabel* empty_;
  QVBoxLayout* tiles_;
};

}  // namespace app::screen
