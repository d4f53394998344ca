// The inspector's card of the phones connected now: one tile each, with the
// on-air, second-camera, microphone and disconnect buttons. A tile lives as
// long as its phone's slot is in the list and is updated in place from
// every state; buttons only ask the controller.
#pragma once

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <vector>

#include "app/controller/desktop_studio_controller.h"
#include "app/screen/screen_kit.h"
#include "app/ui/l10n.h"

namespace app::screen {

// One connected phone. The slot is fixed when the tile is made.
class ConnectedDeviceTile : public QFrame {
  Q_OBJECT

 public:
  ConnectedDeviceTile(std::int64_t slot, controller::DesktopStudioController* controller, QWidget* parent);
  std::int64_t slot() const { return slot_; }
  void apply(const controller::DesktopConnectedDevice& device, const QString& layoutMode,
             const ui::VxLocalizations& l10n);

 private:
  std::int64_t slot_;
  bool pinned_ = false;
  QString fullName_;
  QLabel* cam_;
  QLabel* name_;
  QLabel* tag_;
  QLabel* info_;
  QLabel* mic_;
  LevelBar* level_;
  QPushButton* onAir_;
  QPushButton* secondary_;
  QPushButton* micButton_;
  QPushButton* disconnect_;
};

class ConnectedDevicesCard : public QFrame {
  Q_OBJECT

 public:
  ConnectedDevicesCard(controller::DesktopStudioController* controller, QWidget* parent = nullptr);
  void apply(const controller::DesktopStudioState& state, const ui::VxLocalizations& l10n);

 private:
  controller::DesktopStudioController* controller_;
  QLabel* title_;
  QPushButton* follow_;
  QLabel* empty_;
  QVBoxLayout* tiles_;
  std::vector<ConnectedDeviceTile*> shown_;  // in list order
};

}  // namespace app::screen
