#include "app/screen/connected_devices_card.h"

#include "app/screen/screen_kit.h"
#include "app/ui/theme.h"
#include "app/ui/widgets.h"

namespace app::screen {

using controller::DesktopConnectedDevice;
using controller::DesktopStudioState;
using ui::VxColors;

namespace {

QLabel* miniTag(const QString& text, const QColor& color, QWidget* parent) {
  QLabel* tag = ui::plainLabel(text, parent);
  tag->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 1px 6px; font-weight: bold;")
                         .arg(color.name(), ui::rgba(color, 0.16)));
  tag->setProperty("vxTone", color);
  return tag;
}

bool twoCameraLayout(const QString& mode) { return mode == QLatin1String("pip") || mode == QLatin1String("split"); }

}  // namespace

ConnectedDevicesCard::ConnectedDevicesCard(controller::DesktopStudioController* controller, QWidget* parent)
    : QFrame(parent), controller_(controller) {
  setProperty("vxRole", QStringLiteral("card"));
  auto* column = new QVBoxLayout(this);
  auto* header = new QHBoxLayout;
  title_ = makeHeading(this);
  title_->setObjectName(QStringLiteral("devicesTitle"));
  follow_ = makeButton(QString(), "text", this);
  follow_->setObjectName(QStringLiteral("devicesFollow"));
  QObject::connect(follow_, &QPushButton::clicked, this, [this] { launch(controller_->setAudioSourceSlot(std::nullopt)); });
  header->addWidget(title_, 1);
  header->addWidget(follow_);
  column->addLayout(header);
  empty_ = ui::plainLabel(QString(), this);
  empty_->setObjectName(QStringLiteral("devicesEmpty"));
  empty_->setProperty("vxRole", QStringLiteral("muted"));
  empty_->setWordWrap(true);
  column->addWidget(empty_);
  tiles_ = new QVBoxLayout;
  column->addLayout(tiles_);
}

void ConnectedDevicesCard::apply(const DesktopStudioState& state, const ui::VxLocalizations& l10n) {
  const auto& devices = state.connectedDevices;
  title_->setText(l10n.connectedDevices() + QStringLiteral(" (") + QString::number(devices.size()) +
                  QStringLiteral(" / 4)"));
  follow_->setText(kMicOn + QLatin1Char(' ') + l10n.followActiveCam());
  follow_->setVisible(state.session && state.session->audioSourceSlot.has_value());
  empty_->setText(l10n.noDevicesConnected());
  empty_->setVisible(devices.empty());
  clearLayout(tiles_);
  QString layout = state.session && !state.session->layoutMode.isEmpty() ? state.session->layoutMode
                                                                          : QStringLiteral("single");
  for (const DesktopConnectedDevice& d : devices) tiles_->addWidget(tile(d, layout, l10n));
}

QWidget* ConnectedDevicesCard::tile(const DesktopConnectedDevice& d, const QString& layoutMode,
                                    const ui::VxLocalizations& l10n) {
  const bool second = twoCameraLayout(layoutMode) && d.isSecondary;
  auto* tile = new QFrame(this);
  tile->setObjectName(QStringLiteral("deviceTile%1").arg(d.slot));
  const QColor frame = d.isActive ? VxColors::success() : second ? VxColors::accent() : VxColors::border();
  const double frameAlpha = d.isActive ? 0.60 : second ? 0.55 : 1.0;
  tile->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                          .arg(tile->objectName(), VxColors::raisedSurface().name(), ui::rgba(frame, frameAlpha)));
  tile->setProperty("vxTone", frame);
  auto* column = new QVBoxLayout(tile);

  auto* top = new QHBoxLayout;
  QLabel* cam = ui::plainLabel(QStringLiteral("CAM %1").arg(d.slot + 1), tile);
  cam->setObjectName(QStringLiteral("camTag"));
  tone(cam, d.isActive ? VxColors::success() : VxColors::muted(), true);
  QLabel* name = ui::plainLabel(QString(), tile);
  name->setObjectName(QStringLiteral("deviceName"));
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  name->setText(QFontMetrics(bold).elidedText(d.deviceName, Qt::ElideRight, 170));
  name->setToolTip(plainTooltip(d.deviceName));
  top->addWidget(cam);
  top->addWidget(name, 1);
  if (d.isActive) {
    QLabel* tag = miniTag(l10n.onAir(), VxColors::success(), tile);
    tag->setObjectName(QStringLiteral("stateTag"));
    top->addWidget(tag);
  } else if (second) {
    QLabel* tag = miniTag(l10n.secondaryCam(), VxColors::accent(), tile);
    tag->setObjectName(QStringLiteral("stateTag"));
    top->addWidget(tag);
  }
  column->addLayout(top);

  QLabel* info = ui::plainLabel(d.platform + QStringLiteral(" · ") + d.transport + QStringLiteral(" (") +
                                    d.remoteAddress + QStringLiteral(") · ") + QString::number(d.fps, 'f', 0) +
                                    QStringLiteral(" fps · ") + QString::number(d.bitrateKbps / 1000.0, 'f', 1) +
                                    QStringLiteral(" Mbps · ") + QString::number(d.rttMs, 'f', 0) +
                                    QStringLiteral(" ms"),
                                tile);
  info->setObjectName(QStringLiteral("deviceInfo"));
  info->setProperty("vxRole", QStringLiteral("muted"));
  info->setWordWrap(true);
  QFont small = info->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  info->setFont(small);
  column->addWidget(info);

  auto* level = new QHBoxLayout;
  QLabel* mic = ui::plainLabel(d.isAudioSource ? kMicOn : kMicOff, tile);
  mic->setObjectName(QStringLiteral("deviceMic"));
  tone(mic, d.isAudioSource ? VxColors::success() : VxColors::muted());
  auto* bar = new LevelBar(4, tile);
  bar->setObjectName(QStringLiteral("deviceLevel"));
  bar->set(d.audioLevel, d.isAudioSource ? VxColors::success() : VxColors::muted());
  level->addWidget(mic);
  level->addWidget(bar, 1);
  column->addLayout(level);

  QWidget* buttons = ui::flowContainer(tile);
  const std::int64_t slot = d.slot;
  if (!d.isActive) {
    QPushButton* onAir = makeButton(l10n.onAir(), "outlined", buttons);
    onAir->setObjectName(QStringLiteral("onAirButton"));
    QObject::connect(onAir, &QPushButton::clicked, this, [this, slot] { launch(controller_->selectCameraSlot(slot)); });
    buttons->layout()->addWidget(onAir);
    if (!second) {
      QPushButton* secondary = makeButton(l10n.secondaryCam(), "outlined", buttons);
      secondary->setObjectName(QStringLiteral("secondaryButton"));
      QObject::connect(secondary, &QPushButton::clicked, this,
                       [this, slot] { launch(controller_->selectSecondaryCameraSlot(slot)); });
      buttons->layout()->addWidget(secondary);
    }
  }
  const bool pinned = d.isAudioPinned;
  QPushButton* micButton = makeButton((pinned ? kPin + QLatin1Char(' ') + l10n.pinnedMic()
                                              : kMicOn + QLatin1Char(' ') + l10n.followActiveCam()),
                                      "outlined", buttons);
  micButton->setObjectName(QStringLiteral("micButton"));
  const QColor micBorder = pinned ? VxColors::success() : VxColors::border();
  toneButton(micButton, d.isAudioSource ? VxColors::success() : VxColors::muted(), &micBorder);
  QObject::connect(micButton, &QPushButton::clicked, this, [this, slot, pinned] {
    launch(controller_->setAudioSourceSlot(pinned ? std::nullopt : std::optional<std::int64_t>(slot)));
  });
  buttons->layout()->addWidget(micButton);
  QPushButton* disconnect = makeButton(kUnlink, "text", buttons);
  disconnect->setObjectName(QStringLiteral("disconnectButton"));
  disconnect->setToolTip(plainTooltip(l10n.disconnect()));
  toneButton(disconnect, VxColors::danger());
  QObject::connect(disconnect, &QPushButton::clicked, this, [this, slot] { launch(controller_->disconnectDevice(slot)); });
  buttons->layout()->addWidget(disconnect);
  column->addWidget(buttons);
  return tile;
}

}  // namespace app::screen
