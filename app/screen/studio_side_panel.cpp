/*
 * Builds a tab widget with three scrolling pages, for pairing and USB phones, for camera and
 * sound, and for picture effects, and keeps them in step with the controller's state. The page
 * builders run once from the constructor and store the widgets that change; StudioInspector::apply
 * later fills them in. User input goes the other way, through launch into a controller call, and
 * the result is seen when the next state is applied. To keep the two directions from feeding each
 * other, apply blocks signals or relies on ones that Qt sends for user action alone. Several
 * arrays are paired by index between a builder and apply, so they must change together.
 */
#include "app/screen/studio_side_panel.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/screen/lut_presets.h"
#include "app/ui/theme.h"

namespace app::screen {

using controller::DesktopStudioController;
using controller::DesktopStudioState;
using ui::VxColors;

namespace {

// QSlider holds whole numbers, so a value of 1.25 is position 125 and the finest step is 0.01.
constexpr int kSliderSteps = 100;  // slider units per unit of value

// Wraps a page for addTab. The area takes ownership of the page, and the tab widget then takes the
// area. The page follows the width of the viewport, so it scrolls vertically alone.
QWidget* scrolling(QWidget* page) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(page);
  return area;
}

QLabel* wrapped(QWidget* parent, const char* name, bool muted = false) {
  QLabel* label = ui::plainLabel(QString(), parent);
  label->setObjectName(QLatin1String(name));
  label->setWordWrap(true);
  if (muted) label->setProperty("vxRole", QStringLiteral("muted"));
  return label;
}

// `text` is what the chip shows; `label` and `fps` are what is sent to the controller and matched
// against the session.
struct Resolution {
  const char* text;
  const char* label;
  std::int64_t fps;
};
constexpr Resolution kResolutions[] = {
    {"720p · 30fps", "720p", 30}, {"1080p · 30fps", "1080p", 30}, {"1080p · 60fps", "1080p", 60}, {"4K · 30fps", "4K", 30}};

// Built on first use and shared from then on. These strings are also what is compared with the
// active lens, so the default "Wide 1x" in apply has to be spelled as it is here.
const QStringList& lensLabels() {
  static const QStringList lenses = {QStringLiteral("Ultra-Wide 0.5x"), QStringLiteral("Wide 1x"),
                                     QStringLiteral("Telephoto"), QStringLiteral("Front")};
  return lenses;
}

}  // namespace

FxSlider::FxSlider(double min, double max, QString suffix, QWidget* parent)
    : QWidget(parent), min_(min), max_(max), suffix_(std::move(suffix)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 4, 0, 4);
  auto* row = new QHBoxLayout;
  label_ = ui::plainLabel(QString(), this);
  value_ = ui::plainLabel(QString(), this);
  tone(value_, VxColors::accent());
  row->addWidget(label_, 1);
  row->addWidget(value_);
  column->addLayout(row);
  slider_ = new QSlider(Qt::Horizontal, this);
  // Limits of 0.5 and 1.8 become positions 50 and 180. The limits are rounded, not cut, because a
  // product may fall just below the whole number.
  slider_->setRange(int(std::lround(min * kSliderSteps)), int(std::lround(max * kSliderSteps)));
  // Fires for each new position, however it was reached, so a drag reports many values on its way.
  // Position 125 is reported as 1.25, and nothing happens while no callback is set.
  QObject::connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    if (onChanged) onChanged(double(v) / kSliderSteps);
  });
  column->addWidget(slider_);
}

// The text shows the value as given, while the slider stops at its limits: 3.5 on a slider from 1
// to 3 reads "3.50" but stands at 300.
void FxSlider::apply(const QString& label, double value) {
  label_->setText(label);
  value_->setText(QString::number(value, 'f', 2) + suffix_);
  // Without this, setValue would emit valueChanged and send the state's own value, rounded to
  // 0.01, back to the controller as if the user had moved the slider.
  const QSignalBlocker quiet(slider_);
  slider_->setValue(int(std::lround(std::clamp(value, min_, max_) * kSliderSteps)));
}

// The order of the tabs fixes the indices 0 to 2 that apply uses for their titles, which are empty
// until then.
StudioInspector::StudioInspector(DesktopStudioController* controller, QWidget* parent)
    : QTabWidget(parent), controller_(controller) {
  addTab(scrolling(connectTab()), QString());
  addTab(scrolling(cameraTab()), QString());
  addTab(scrolling(effectsTab()), QString());
  setCurrentIndex(0);
}

QWidget* StudioInspector::connectTab() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  devices_ = new ConnectedDevicesCard(controller_, page);
  column->addWidget(devices_);

  QFrame* pairing = makeCard(page);
  auto* pc = new QVBoxLayout(pairing);
  qrTitle_ = makeHeading(pairing);
  qrTitle_->setObjectName(QStringLiteral("qrTitle"));
  qrSubtitle_ = wrapped(pairing, "qrSubtitle", true);
  qrSubtitle_->setAlignment(Qt::AlignCenter);
  qrStack_ = new QStackedWidget(pairing);
  // The fixed height keeps the card from jumping when the spinner and the code change places.
  qrStack_->setFixedHeight(196);
  auto* spinner = new QProgressBar(qrStack_);
  spinner->setObjectName(QStringLiteral("qrSpinner"));
  spinner->setRange(0, 0);  // busy
  spinner->setTextVisible(false);
  spinner->setFixedHeight(6);
  auto* spinnerBox = new QWidget(qrStack_);
  spinnerBox->setFixedHeight(164);
  auto* sb = new QVBoxLayout(spinnerBox);
  sb->addStretch();
  sb->addWidget(spinner);
  sb->addStretch();
  qr_ = new QrCodeView(qrStack_);
  qr_->setObjectName(QStringLiteral("qrCode"));
  // The order counts: apply selects the spinner as page 0 and the code as page 1.
  qrStack_->addWidget(spinnerBox);
  qrStack_->addWidget(qr_);
  qrHint_ = wrapped(pairing, "qrHint", true);
  qrHint_->setAlignment(Qt::AlignCenter);
  auto* buttons = new QHBoxLayout;
  refresh_ = makeButton(QString(), "outlined", pairing);
  refresh_->setObjectName(QStringLiteral("refreshQr"));
  receiver_ = makeButton(QString(), "filled", pairing);
  receiver_->setObjectName(QStringLiteral("receiverButton"));
  QObject::connect(refresh_, &QPushButton::clicked, this, [this] { launch(controller_->refreshQrCode()); });
  QObject::connect(receiver_, &QPushButton::clicked, this, [this] { launch(controller_->toggleReceiver()); });
  buttons->addWidget(refresh_, 1);
  buttons->addWidget(receiver_, 1);
  pc->addWidget(qrTitle_);
  pc->addWidget(qrSubtitle_);
  pc->addWidget(qrStack_);
  pc->addWidget(qrHint_);
  pc->addLayout(buttons);
  column->addWidget(pairing);

  QFrame* usb = makeCard(page);
  auto* uc = new QVBoxLayout(usb);
  auto* header = new QHBoxLayout;
  usbTitle_ = makeHeading(usb);
  usbScan_ = new QToolButton(usb);
  usbScan_->setObjectName(QStringLiteral("usbScan"));
  usbScan_->setText(ui::mnemonicSafe(kUsb));
  QObject::connect(usbScan_, &QToolButton::clicked, this, [this] { launch(controller_->scanUsbDevices()); });
  header->addWidget(usbTitle_, 1);
  header->addWidget(usbScan_);
  uc->addLayout(header);
  usbEmpty_ = wrapped(usb, "usbEmpty", true);
  uc->addWidget(usbEmpty_);
  // Has no rows yet; apply adds one for each phone and shows usbEmpty_ when there are none.
  usbList_ = new QVBoxLayout;
  uc->addLayout(usbList_);
  column->addWidget(usb);
  column->addStretch();
  return page;
}

QWidget* StudioInspector::cameraTab() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  lensTitle_ = makeHeading(page);
  lenses_ = new ui::LensSelectorBar(page);
  lenses_->setObjectName(QStringLiteral("lensBar"));
  lenses_->onSelected = [this](const QString& lens) { launch(controller_->selectLens(lens)); };
  column->addWidget(lensTitle_);
  column->addWidget(lenses_);

  resolutionTitle_ = makeHeading(page);
  column->addWidget(resolutionTitle_);
  QWidget* chips = ui::flowContainer(page);
  for (std::size_t i = 0; i < resolutions_.size(); ++i) {
    // Copied into the click handler, because the loop variable is gone by then. The pointers in it
    // refer to string literals, which last as long as the program.
    const Resolution r = kResolutions[i];
    // The text holds a middle dot, which takes two bytes in UTF-8 and would turn into two
    // characters if read as Latin-1.
    QPushButton* chip = makeChip(QString::fromUtf8(r.text), false, chips);
    chip->setObjectName(QStringLiteral("resolution%1").arg(i));
    QObject::connect(chip, &QPushButton::clicked, this,
                     [this, r] { launch(controller_->selectResolution(QLatin1String(r.label), r.fps)); });
    chips->layout()->addWidget(chip);
    resolutions_[i] = chip;
  }
  column->addWidget(chips);

  micTitle_ = makeHeading(page);
  column->addWidget(micTitle_);
  auto* level = new QHBoxLayout;
  micIcon_ = ui::plainLabel(QString(), page);
  micIcon_->setObjectName(QStringLiteral("micIcon"));
  micLevel_ = new LevelBar(8, page);
  micLevel_->setObjectName(QStringLiteral("micLevel"));
  level->addWidget(micIcon_);
  level->addWidget(micLevel_, 1);
  column->addLayout(level);

  audioOutput_ = new QCheckBox(page);
  audioOutput_->setObjectName(QStringLiteral("audioOutput"));
  // The same call as the microphone toggle on the stage, and both are drawn from
  // audioOutputActive, so they show the same state.
  QObject::connect(audioOutput_, &QCheckBox::clicked, this, [this] { launch(controller_->toggleVirtualMic()); });
  column->addWidget(audioOutput_);
  deviceTitle_ = makeHeading(page);
  devicesBox_ = new QComboBox(page);
  devicesBox_->setObjectName(QStringLiteral("audioDevices"));
  // The box takes its width from the 20 characters set below, not from the longest device name,
  // which might not fit the panel.
  devicesBox_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  devicesBox_->setMinimumContentsLength(20);
  // `activated` comes from the user's choice and not from setCurrentIndex, so refilling the box in
  // apply selects no device. An entry with an empty id is ignored.
  QObject::connect(devicesBox_, &QComboBox::activated, this, [this](int index) {
    const QString id = devicesBox_->itemData(index).toString();
    if (!id.isEmpty()) launch(controller_->selectAudioOutputDevice(id));
  });
  tip_ = wrapped(page, "audioTip", true);
  tip_->setText(QStringLiteral(
      "Tip: Select VB-Cable (\"CABLE Input\") here to expose phone audio as a microphone in Zoom, Teams, "
      "Discord, and OBS."));
  column->addWidget(deviceTitle_);
  column->addWidget(devicesBox_);
  column->addWidget(tip_);
  column->addStretch();
  return page;
}

QWidget* StudioInspector::effectsTab() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  fxTitle_ = makeHeading(page);
  column->addWidget(fxTitle_);
  using Fx = DesktopStudioController::FxChange;
  // One row for each slider, in the order in which apply addresses sliders_. `change` turns a
  // value into a change that names a single field: moving contrast to 1.3 gives Fx{.contrast =
  // 1.3} and says nothing about the other effects.
  const struct {
    double min, max;
    const char* suffix;
    std::function<Fx(double)> change;
  } specs[] = {
      {-2, 2, " EV", [](double v) { return Fx{.exposureEv = v}; }},
      {0.5, 1.8, "", [](double v) { return Fx{.contrast = v}; }},
      {0, 2, "", [](double v) { return Fx{.saturation = v}; }},
      {-1, 1, "", [](double v) { return Fx{.temperature = v}; }},
      {1, 3, "x", [](double v) { return Fx{.zoom = v}; }},
  };
  for (std::size_t i = 0; i < sliders_.size(); ++i) {
    auto* slider = new FxSlider(specs[i].min, specs[i].max, QLatin1String(specs[i].suffix), page);
    slider->setObjectName(QStringLiteral("fx%1").arg(i));
    // The function is copied into the callback, since `specs` ends with this method while the
    // slider lives on.
    slider->onChanged = [this, change = specs[i].change](double v) { launch(controller_->updateFx(change(v))); };
    column->addWidget(slider);
    sliders_[i] = slider;
  }
  column->addWidget(makeDivider(page));
  lutTitle_ = makeHeading(page);
  column->addWidget(lutTitle_);
  QWidget* chips = ui::flowContainer(page);
  for (std::size_t i = 0; i < looks_.size(); ++i) {
    // The click handler keeps a reference to this preset, so the list behind lutPresets() must
    // stay in place as long as the panel, and must hold at least as many presets as looks_ has
    // places.
    const LutPreset& preset = lutPresets()[i];
    QPushButton* chip = makeChip(preset.title, false, chips);
    chip->setObjectName(QStringLiteral("look%1").arg(i));
    QObject::connect(chip, &QPushButton::clicked, this,
                     [this, &preset] { launch(controller_->applyPresetLut(preset.title, preset.cubeText)); });
    chips->layout()->addWidget(chip);
    looks_[i] = chip;
  }
  column->addWidget(chips);
  column->addStretch();
  return page;
}

// Shows one state across all three tabs, including the ones not in front, so switching tabs needs
// no refresh.
void StudioInspector::apply(const DesktopStudioState& state, const ui::VxLocalizations& l10n) {
  const QString tabs[] = {ui::mnemonicSafe(l10n.pairAndUsbTab()), ui::mnemonicSafe(l10n.cameraTab()),
                          ui::mnemonicSafe(l10n.studioFxTab())};
  for (int i = 0; i < 3; ++i)
    if (tabText(i) != tabs[i]) setTabText(i, tabs[i]);  // a new text lays the tab bar out again
  const auto& session = state.session;

  devices_->apply(state, l10n);
  qrTitle_->setText(l10n.qrPairingTitle());
  qrSubtitle_->setText(l10n.qrPairingSubtitle());
  qrHint_->setText(l10n.multiCamQrHint());
  if (state.pairingQr) {
    // The payload is set before the page is turned, so an older code does not appear first. When
    // the code leaves the state, the spinner comes back.
    qr_->setPayload(state.pairingQr->qrPayload);
    qrStack_->setCurrentIndex(1);
  } else {
    qrStack_->setCurrentIndex(0);
  }
  refresh_->setText(ui::mnemonicSafe(kRefresh + QLatin1Char(' ') + l10n.refreshQr()));
  // An open receiver port is what counts as running; a session without one still offers to start.
  const bool running = session && session->receiverPort.has_value();
  receiver_->setText(ui::mnemonicSafe(running ? l10n.stopReceiver() : l10n.startReceiver()));
  usbTitle_->setText(l10n.usbDevicesTitle());
  usbScan_->setToolTip(plainTooltip(l10n.usbDevicesTitle()));
  usbEmpty_->setText(l10n.noUsbDetected());
  usbEmpty_->setVisible(state.usbPhones.empty());
  // The list is rebuilt only when the phones differ from those shown.
  const bool sameUsb = std::equal(state.usbPhones.begin(), state.usbPhones.end(), usbShown_.begin(), usbShown_.end(),
                                  [](const auto& a, const auto& b) {
                                    // The form of std::equal with both ends also compares the
                                    // lengths, so an added or removed phone is noticed. Just the
                                    // two fields shown in a row are compared; a change in another
                                    // field causes no rebuild.
                                    return a.displayName == b.displayName && a.platform == b.platform;
                                  });
  if (!sameUsb) {
    usbShown_ = state.usbPhones;
    clearLayout(usbList_);
    for (const auto& phone : state.usbPhones) {
      // Made without a parent; adding it to usbList_ gives it to the card.
      auto* row = new QWidget;
      auto* rl = new QHBoxLayout(row);
      rl->setContentsMargins(0, 2, 0, 2);
      QLabel* icon = ui::plainLabel(kPhone, row);
      tone(icon, VxColors::success());
      auto* texts = new QVBoxLayout;
      QLabel* name = ui::plainLabel(phone.displayName, row);
      name->setObjectName(QStringLiteral("usbName"));
      QLabel* platform = ui::plainLabel(phone.platform, row);
      platform->setProperty("vxRole", QStringLiteral("muted"));
      texts->addWidget(name);
      texts->addWidget(platform);
      rl->addWidget(icon);
      rl->addLayout(texts, 1);
      usbList_->addWidget(row);
    }
  }

  lensTitle_->setText(l10n.phoneLensTitle());
  // With no session or no reported lens, the bar shows the wide lens, but nothing is sent to the
  // phone.
  lenses_->set(lensLabels(), session && !session->activeLens.isEmpty() ? session->activeLens
                                                                      : QStringLiteral("Wide 1x"));
  resolutionTitle_->setText(l10n.resolutionAndFps());
  // Label and frame rate must both match, since two entries share "1080p": at 60 fps just the
  // third chip is checked, and at a rate that is not in the table none is.
  for (std::size_t i = 0; i < resolutions_.size(); ++i)
    resolutions_[i]->setChecked(session && session->resolutionLabel == QLatin1String(kResolutions[i].label) &&
                                session->fpsTarget == kResolutions[i].fps);
  micTitle_->setText(l10n.phoneMicrophone());
  const double level = session ? session->audioLevel : 0;
  // Icon and colour say different things: the icon tells whether sound has arrived at all, the
  // colour whether it is above 0.05 now. A silent but connected microphone shows the "on" icon in
  // the muted colour.
  micIcon_->setText(session && session->audioFramesReceived >= 1 ? kMicOn : kMicOff);
  tone(micIcon_, level > 0.05 ? VxColors::success() : VxColors::muted());
  micLevel_->set(level, VxColors::success());
  {
    const QSignalBlocker quiet(audioOutput_);
    audioOutput_->setText(ui::mnemonicSafe(l10n.audioOutputRouter()));
    audioOutput_->setChecked(state.audioOutputActive);
  }
  // Without devices the title, the box and the tip disappear together.
  const bool anyDevice = !state.audioDevices.empty();
  deviceTitle_->setVisible(anyDevice);
  devicesBox_->setVisible(anyDevice);
  tip_->setVisible(anyDevice);
  deviceTitle_->setText(l10n.audioTargetDevice());
  {
    // Refilled only when the devices differ; what shows as chosen is not
    // chosen (nothing is called until the user picks an entry).
    const QSignalBlocker quiet(devicesBox_);
    const auto& devices = state.audioDevices;
    const bool sameDevices = std::equal(devices.begin(), devices.end(), audioShown_.begin(), audioShown_.end(),
                                        [](const auto& a, const auto& b) {
                                          // A renamed device or a changed cable mark also counts
                                          // as different, because both are part of the entry's
                                          // text.
                                          return a.id == b.id && a.name == b.name && a.isVirtualCable == b.isVirtualCable;
                                        });
    if (!sameDevices) {
      // Remembered together with the refill, so the next pass compares with what the box really
      // holds.
      audioShown_ = devices;
      devicesBox_->clear();
      for (const auto& device : devices)
        devicesBox_->addItem(device.name + (device.isVirtualCable ? QStringLiteral(" (Virtual Mic)") : QString()),
                             device.id);
    }
    // Falls back to the first entry when the selected id is not in the list. With devices a, b and
    // c and c selected, this ends at 2; with an unknown id it stays at 0.
    int chosen = 0;
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].id == state.selectedAudioDeviceId) chosen = int(i);
    // An empty box has the index -1, which would differ from 0 on each pass, so the index is left
    // alone when there are no devices.
    if (anyDevice && devicesBox_->currentIndex() != chosen) devicesBox_->setCurrentIndex(chosen);
  }

  fxTitle_->setText(l10n.colorAndFraming());
  const auto& fx = state.studioFx;
  // The indices follow the rows of `specs` in effectsTab; swapping two there without swapping them
  // here would put a value on the wrong scale.
  sliders_[0]->apply(l10n.exposure(), fx.exposureEv);
  sliders_[1]->apply(l10n.contrast(), fx.contrast);
  sliders_[2]->apply(l10n.saturation(), fx.saturation);
  sliders_[3]->apply(l10n.warmth(), fx.temperature);
  sliders_[4]->apply(l10n.digitalZoom(), fx.zoom);
  lutTitle_->setText(l10n.customLuts());
  for (std::size_t i = 0; i < looks_.size(); ++i) {
    const QString& title = lutPresets()[i].title;
    // Without a title in the state the first preset counts as chosen. A title that matches no
    // preset leaves the whole row unchecked.
    looks_[i]->setChecked(fx.lutTitle ? *fx.lutTitle == title : i == 0);
  }
}

}  // namespace app::screen
