/*
 * Draws the connected devices and keeps the tiles in step with the studio state. The card's
 * apply() matches devices to existing tiles by slot, makes or drops tiles for the difference, puts
 * them in list order and then passes each device to its tile's apply(), which sets texts, colours
 * and button visibility. Control runs the other way through the click handlers: they start a
 * controller call and leave the widgets alone, so the effect shows when a later state is applied.
 * A new tile has mostly empty labels and buttons, so it must go through apply() before it is of
 * use.
 */
#include "app/screen/connected_devices_card.h"

#include "app/ui/theme.h"
#include "app/ui/widgets.h"

namespace app::screen {

using controller::DesktopConnectedDevice;
using controller::DesktopStudioState;
using ui::VxColors;

namespace {

constexpr int kNameWidth = 170;  // the name is cut with an ellipsis beyond this

// The modes in which a second camera has a role. In any other mode, such as the "single" the card
// falls back to, a device's isSecondary flag has no effect on its tile.
bool twoCameraLayout(const QString& mode) { return mode == QLatin1String("pip") || mode == QLatin1String("split"); }

}  // namespace

// The handlers capture the slot by value and the controller as a plain pointer, so the controller
// must still exist whenever a button can be clicked.
ConnectedDeviceTile::ConnectedDeviceTile(std::int64_t slot, controller::DesktopStudioController* controller,
                                         QWidget* parent)
    : QFrame(parent), slot_(slot) {
  // The name is unique per slot, and the style sheet built in apply() selects by it. That keeps
  // the border on this frame and off the labels inside it.
  setObjectName(QStringLiteral("deviceTile%1").arg(slot));
  auto* column = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  // Slots count from 0 but are shown from 1, so slot 0 reads "CAM 1".
  cam_ = ui::plainLabel(QStringLiteral("CAM %1").arg(slot + 1), this);
  cam_->setObjectName(QStringLiteral("camTag"));
  name_ = ui::plainLabel(QString(), this);
  name_->setObjectName(QStringLiteral("deviceName"));
  QFont bold = name_->font();
  bold.setBold(true);
  name_->setFont(bold);
  tag_ = ui::plainLabel(QString(), this);
  tag_->setObjectName(QStringLiteral("stateTag"));
  tag_->hide();
  top->addWidget(cam_);
  top->addWidget(name_, 1);
  top->addWidget(tag_);
  column->addLayout(top);

  info_ = ui::plainLabel(QString(), this);
  info_->setObjectName(QStringLiteral("deviceInfo"));
  info_->setProperty("vxRole", QStringLiteral("muted"));
  info_->setWordWrap(true);
  QFont small = info_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  info_->setFont(small);
  column->addWidget(info_);

  auto* level = new QHBoxLayout;
  mic_ = ui::plainLabel(QString(), this);
  mic_->setObjectName(QStringLiteral("deviceMic"));
  level_ = new LevelBar(4, this);
  level_->setObjectName(QStringLiteral("deviceLevel"));
  // The audio source button beside the level it governs: in the row of
  // camera buttons its longer texts pushed the last button onto a line of
  // its own.
  micButton_ = makeButton(QString(), "outlined", this);
  micButton_->setObjectName(QStringLiteral("micButton"));
  level->addWidget(mic_);
  level->addWidget(level_, 1);
  level->addWidget(micButton_);
  column->addLayout(level);

  QWidget* buttons = ui::flowContainer(this);
  onAir_ = makeButton(QString(), "outlined", buttons);
  onAir_->setObjectName(QStringLiteral("onAirButton"));
  secondary_ = makeButton(QString(), "outlined", buttons);
  secondary_->setObjectName(QStringLiteral("secondaryButton"));
  disconnect_ = makeButton(kUnlink, "text", buttons);
  disconnect_->setObjectName(QStringLiteral("disconnectButton"));
  toneButton(disconnect_, VxColors::danger());
  QObject::connect(onAir_, &QPushButton::clicked, this, [controller, slot] { launch(controller->selectCameraSlot(slot)); });
  QObject::connect(secondary_, &QPushButton::clicked, this,
                   [controller, slot] { launch(controller->selectSecondaryCameraSlot(slot)); });
  // What the button offers follows the state the tile shows now.
  QObject::connect(micButton_, &QPushButton::clicked, this, [this, controller, slot] {
    // An unpinned tile sends its own slot, for example 2, to pin the sound there; a pinned one
    // sends nullopt to release it. pinned_ is read at the click and not captured, since apply()
    // may have changed it since the tile was made.
    launch(controller->setAudioSourceSlot(pinned_ ? std::nullopt : std::optional<std::int64_t>(slot)));
  });
  QObject::connect(disconnect_, &QPushButton::clicked, this,
                   [controller, slot] { launch(controller->disconnectDevice(slot)); });
  for (QPushButton* b : {onAir_, secondary_, disconnect_}) buttons->layout()->addWidget(b);
  column->addWidget(buttons);
}

// Safe to repeat with the same state: everything is set afresh from the device except the name,
// which is skipped when unchanged.
void ConnectedDeviceTile::apply(const DesktopConnectedDevice& d, const QString& layoutMode,
                                const ui::VxLocalizations& l10n) {
  // The active role wins when a device is both active and secondary, because isActive is tested
  // first for the frame and for the tag.
  const bool second = twoCameraLayout(layoutMode) && d.isSecondary;
  // The frame shows the role.
  const QColor frame = d.isActive ? VxColors::success() : second ? VxColors::accent() : VxColors::border();
  const double frameAlpha = d.isActive ? 0.60 : second ? 0.55 : 1.0;
  setSheet(this, QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 10px; }")
                     .arg(objectName(), VxColors::raisedSurface().name(), ui::rgba(frame, frameAlpha)));
  setProperty("vxTone", frame);

  tone(cam_, d.isActive ? VxColors::success() : VxColors::muted(), true);
  // The full name is compared because the label may hold a shortened one. The empty-label test
  // lets the first call through even if the device name is empty like the initial fullName_.
  if (d.deviceName != fullName_ || name_->text().isEmpty()) {
    fullName_ = d.deviceName;
    // Measured with the label's own bold font, set in the constructor; a regular font would give
    // too small a width and let long names through.
    name_->setText(QFontMetrics(name_->font()).elidedText(d.deviceName, Qt::ElideRight, kNameWidth));
    name_->setToolTip(plainTooltip(d.deviceName));
  }
  std::optional<std::pair<QString, QColor>> tag;
  if (d.isActive) tag.emplace(l10n.onAir(), VxColors::success());
  else if (second) tag.emplace(l10n.secondaryCam(), VxColors::accent());
  if (tag) {
    tag_->setText(tag->first);
    setSheet(tag_, QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 1px 6px; font-weight: bold;")
                       .arg(tag->second.name(), ui::rgba(tag->second, 0.16)));
    tag_->setProperty("vxTone", tag->second);
  }
  tag_->setVisible(tag.has_value());

  // The rate arrives in kbps and is shown in Mbps with one decimal, so 4500 reads "4.5 Mbps".
  info_->setText(d.platform + QStringLiteral(" · ") + d.transport + QStringLiteral(" (") + d.remoteAddress +
                 QStringLiteral(") · ") + QString::number(d.fps, 'f', 0) + QStringLiteral(" fps · ") +
                 QString::number(d.bitrateKbps / 1000.0, 'f', 1) + QStringLiteral(" Mbps · ") +
                 QString::number(d.rttMs, 'f', 0) + QStringLiteral(" ms"));
  mic_->setText(d.isAudioSource ? kMicOn : kMicOff);
  tone(mic_, d.isAudioSource ? VxColors::success() : VxColors::muted());
  level_->set(d.audioLevel, d.isAudioSource ? VxColors::success() : VxColors::muted());

  onAir_->setText(ui::mnemonicSafe(l10n.onAir()));
  secondary_->setText(ui::mnemonicSafe(l10n.secondaryCam()));
  onAir_->setVisible(!d.isActive);
  // An active device offers neither camera button and a second camera offers only the on-air one.
  // A device flagged secondary in a one-camera layout still gets both.
  secondary_->setVisible(!d.isActive && !second);
  pinned_ = d.isAudioPinned;
  // The text names the present state, not what a click will do: a pinned tile reads as pinned, and
  // clicking it releases the pin.
  micButton_->setText(ui::mnemonicSafe(pinned_ ? kPin + QLatin1Char(' ') + l10n.pinnedMic()
                                               : kMicOn + QLatin1Char(' ') + l10n.followActiveCam()));
  // The border tells whether the sound is pinned here, the text colour whether this device is the
  // source now. A source that is not pinned therefore has the success colour on its text and the
  // plain border.
  const QColor micBorder = pinned_ ? VxColors::success() : VxColors::border();
  toneButton(micButton_, d.isAudioSource ? VxColors::success() : VxColors::muted(), &micBorder);
  disconnect_->setToolTip(plainTooltip(l10n.disconnect()));
}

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
  // Holds nothing but tiles, so an item's index can be compared with a device's index in apply().
  tiles_ = new QVBoxLayout;
  column->addLayout(tiles_);
}

void ConnectedDevicesCard::apply(const DesktopStudioState& state, const ui::VxLocalizations& l10n) {
  const auto& devices = state.connectedDevices;
  title_->setText(l10n.connectedDevices() + QStringLiteral(" (") + QString::number(devices.size()) +
                  QStringLiteral(" / 4)"));
  follow_->setText(ui::mnemonicSafe(kMicOn + QLatin1Char(' ') + l10n.followActiveCam()));
  // Offered while the session names a fixed audio slot. The click sends nullopt, and the button
  // goes once a state arrives without that slot.
  follow_->setVisible(state.session && state.session->audioSourceSlot.has_value());
  empty_->setText(l10n.noDevicesConnected());
  empty_->setVisible(devices.empty());

  // A tile per slot: kept while its phone stays, made when one comes, gone
  // when it leaves; the layout is touched only when that list changes.
  std::vector<ConnectedDeviceTile*> next;
  next.reserve(devices.size());
  for (const DesktopConnectedDevice& d : devices) {
    // Claimed entries are set to null, so what is left non-null afterwards has no device any more.
    // With tiles for slots 0 and 1 and devices in 1 and 2, tile 1 is kept, tile 2 is made and tile
    // 0 is left over.
    auto kept = std::find_if(shown_.begin(), shown_.end(), [&](ConnectedDeviceTile* t) { return t && t->slot() == d.slot; });
    if (kept != shown_.end()) {
      next.push_back(*kept);
      *kept = nullptr;
    } else {
      next.push_back(new ConnectedDeviceTile(d.slot, controller_, this));
    }
  }
  for (ConnectedDeviceTile* gone : shown_) {
    if (!gone) continue;
    // Later: the click that led here may be one of its buttons'.
    tiles_->removeWidget(gone);
    gone->hide();
    gone->setParent(nullptr);
    gone->deleteLater();
  }
  // The count is compared first, which keeps itemAt() within range. Tiles 0, 1 against a new list
  // 1, 0 have equal counts but differ at the first item, so they are laid out again.
  bool inOrder = tiles_->count() == int(next.size());
  for (std::size_t i = 0; inOrder && i < next.size(); ++i) inOrder = tiles_->itemAt(int(i))->widget() == next[i];
  if (!inOrder) {
    // Every tile is taken out before the first is added, since addWidget() appends and list order
    // comes from the order of adding. Removing a tile that was never in the layout does nothing.
    for (ConnectedDeviceTile* t : next) tiles_->removeWidget(t);
    for (ConnectedDeviceTile* t : next) tiles_->addWidget(t);
  }
  // From here shown_ runs parallel to devices, which the loop below relies on when it uses one
  // index for both.
  shown_ = std::move(next);
  const QString layout = state.session && !state.session->layoutMode.isEmpty() ? state.session->layoutMode
                                                                                : QStringLiteral("single");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    shown_[i]->apply(devices[i], layout, l10n);
    // Qt leaves a child hidden when it is created under a parent that is already visible, so a new
    // tile needs this call.
    shown_[i]->show();
  }
}

}  // namespace app::screen
