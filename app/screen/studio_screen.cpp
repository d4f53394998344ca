/*
 * Lays out the studio window once in code and from then on refreshes it from the controller's
 * state. A click or shortcut starts a controller call, mostly a task handed to launch, and the
 * widgets follow when stateChanged brings the new state to DesktopStudioScreen::apply. That pass
 * hands the state down to the strip, the stage, the inspector and an open settings dialog, and
 * queues prompts for connection requests not seen before. The widget members are bare pointers, so
 * the constructor has to make them before its first apply. The driver set-up differs:
 * registerDriver also keeps a banner of its own and applies the state by hand.
 */
#include "app/screen/studio_screen.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/screen/screen_kit.h"
#include "app/ui/theme.h"
#include "platform/embedding_qt/qt_engine.h"

namespace app::screen {

using controller::DesktopStudioState;
using ui::VxColors;

namespace {

// Thin white lines at the thirds; the pointer passes through.
class ThirdsGrid : public QWidget {
 public:
  explicit ThirdsGrid(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(QPen(QColor(255, 255, 255, 64), 1));
    for (int i = 1; i <= 2; ++i) {
      // Multiplying before dividing keeps the rounding error under a pixel: a width of 1280 gives
      // lines at 426 and 853, a height of 720 at 240 and 480.
      const int x = width() * i / 3, y = height() * i / 3;
      p.drawLine(x, 0, x, height());
      p.drawLine(0, y, width(), y);
    }
  }
};

// Draws a 16 by 16 icon in which shape as well as colour tells the two cases apart: a disc 8
// pixels wide when filled, otherwise an outlined rounded rectangle. Both are centred on the point
// (8, 8).
QIcon dotIcon(const QColor& color, bool filled) {
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (filled) {
    p.setBrush(color);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(4, 4, 8, 8));
  } else {
    p.setPen(QPen(color, 1.5));
    p.drawRoundedRect(QRectF(1.5, 3.5, 13, 9), 2, 2);
  }
  return QIcon(pixmap);
}

// `mode` is the word sent to setMultiCamLayout and compared with the session's layoutMode; `key`
// is the name under which the chip's text is looked up.
struct LayoutChoice {
  const char* mode;
  const char* key;
};
// The index here is also the index in layouts_, so the table needs as many entries as that array,
// which is four.
constexpr LayoutChoice kLayouts[] = {
    {"single", "layoutSingle"}, {"pip", "layoutPip"}, {"split", "layoutSplit"}, {"grid", "layoutGrid"}};

}  // namespace

// Sibling widgets made later lie on top, so the order of creation is the stacking order: fallback,
// texture, thirds, privacy overlay. A layer added in between must be created in between.
PreviewStack::PreviewStack(platform::embedding::QtTextureRegistrar* textures, QWidget* parent) : QWidget(parent) {
  setMinimumSize(320, 180);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  fallback_ = new QWidget(this);
  fallback_->setObjectName(QStringLiteral("fallbackCanvas"));
  fallback_->setAttribute(Qt::WA_StyledBackground);
  // The selector names this one widget, so the background is not passed on to the labels inside
  // it.
  fallback_->setStyleSheet(QStringLiteral("QWidget#fallbackCanvas { background: %1; }").arg(VxColors::previewPlaceholder().name()));
  auto* fc = new QVBoxLayout(fallback_);
  fc->addStretch();
  QLabel* camera = ui::plainLabel(kCamera, fallback_);
  QFont big = camera->font();
  big.setPointSizeF(big.pointSizeF() * 4);
  camera->setFont(big);
  tone(camera, VxColors::muted());
  camera->setAlignment(Qt::AlignCenter);
  fallbackText_ = ui::plainLabel(QString(), fallback_);
  fallbackText_->setAlignment(Qt::AlignCenter);
  tone(fallbackText_, VxColors::muted());
  fc->addWidget(camera);
  fc->addWidget(fallbackText_);
  fc->addStretch();
  // Without a registrar texture_ stays null, which apply and resizeEvent both test for. With one,
  // the view is hidden explicitly; otherwise it would appear together with its parent before it
  // has a texture id.
  if (textures) {
    texture_ = new platform::embedding::TextureView(textures, this);
    texture_->hide();
  }
  thirds_ = new ThirdsGrid(this);
  overlay_ = new ui::PrivacyShutterOverlay(this);
  overlay_->setObjectName(QStringLiteral("privacyOverlay"));
}

// Finds the largest centred 16:9 box, trying the full width first. A widget of 1280 by 900 gives
// 1280 by 720 with 90 pixels above; one of 1600 by 800 would need a height of 900, so the height
// is held at 800 and the width becomes 1422, with 89 pixels to the left.
QRect PreviewStack::box() const {
  int w = width(), h = w * 9 / 16;
  if (h > height()) {
    h = height();
    w = h * 16 / 9;
  }
  return QRect((width() - w) / 2, (height() - h) / 2, w, h);
}

void PreviewStack::resizeEvent(QResizeEvent*) {
  // The layers are inset by a pixel on each side because children paint over their parent and
  // would otherwise cover the frame that paintEvent draws.
  const QRect b = box().adjusted(1, 1, -1, -1);
  // The casts give the list a single element type, QWidget*. The null test below is for the
  // texture, which may not exist.
  for (QWidget* layer : {fallback_, static_cast<QWidget*>(texture_), thirds_, static_cast<QWidget*>(overlay_)})
    if (layer) layer->setGeometry(b);
}

void PreviewStack::paintEvent(QPaintEvent*) {
  // The rounded frame: straight edges as one-pixel rectangles, only the four
  // corners stroked with antialiasing (a stroke around the whole box costs
  // as much as the rest of the stage).
  QPainter p(this);
  const QRect b = box();
  const int r = 14;
  const QColor color = VxColors::border();
  p.fillRect(b.left() + r, b.top(), b.width() - 2 * r, 1, color);
  // QRect::bottom() and right() name the last row and column inside the box, so these one-pixel
  // strips do not spill over its edge.
  p.fillRect(b.left() + r, b.bottom(), b.width() - 2 * r, 1, color);
  p.fillRect(b.left(), b.top() + r, 1, b.height() - 2 * r, color);
  p.fillRect(b.right(), b.top() + r, 1, b.height() - 2 * r, color);
  // Turned on after the straight edges, so that just the arcs pay for it.
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color, 1);
  // A cosmetic pen stays one pixel wide whatever scale the painter has.
  pen.setCosmetic(true);
  p.setPen(pen);
  // A stroke is centred on its path, so moving the path in by half a pixel makes it fill exactly
  // the outermost pixel and meet the straight edges.
  const QRectF f = QRectF(b).adjusted(0.5, 0.5, -0.5, -0.5);
  const double d = 2 * r;
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. This
  // corner starts at 90 degrees and sweeps 90 more, from the top to the left; the other three use
  // the same sweep from 0, 180 and 270.
  p.drawArc(QRectF(f.left(), f.top(), d, d), 90 * 16, 90 * 16);
  p.drawArc(QRectF(f.right() - d, f.top(), d, d), 0, 90 * 16);
  p.drawArc(QRectF(f.left(), f.bottom() - d, d, d), 180 * 16, 90 * 16);
  p.drawArc(QRectF(f.right() - d, f.bottom() - d, d, d), 270 * 16, 90 * 16);
}

void PreviewStack::apply(const DesktopStudioState& state, const ui::VxLocalizations& l10n) {
  fallbackText_->setText(l10n.qrPairingTitle());
  // Live needs both a texture id in the state and a view to show it in. The two dereferences on
  // the next line rest on this test, and the id is passed on only when it differs from the one the
  // view has.
  const bool live = state.textureId.has_value() && texture_;
  if (live && texture_->textureId() != *state.textureId) texture_->setTextureId(*state.textureId);
  if (texture_) texture_->setVisible(live);
  // The exact opposite of the texture's visibility, so one of the two always fills the box.
  fallback_->setVisible(!live);
  // The layers were made bottom to top, so they stack as they should.
  thirds_->setVisible(state.showRuleOfThirds);
  const bool privacy = state.session && state.session->privacyShutter;
  overlay_->setMessage(QStringLiteral("Camera feed paused — virtual webcam shows privacy slate."));
  overlay_->setVisible(privacy);
}

// Builds the widgets mostly without texts, connects them, and leaves the wording to apply, so that
// a language is read in one place. The order at the end matters: widgets first, then the
// stateChanged connection, then the first apply, then the queued bootstrap.
DesktopStudioScreen::DesktopStudioScreen(controller::DesktopStudioController* controller,
                                         platform::embedding::QtTextureRegistrar* textures, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Header.
  auto* header = new QFrame(this);
  header->setProperty("vxRole", QStringLiteral("header"));
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(14, 8, 14, 8);
  // The title row sits in a scroll area so that a narrow window can scroll it sideways while the
  // buttons on the right keep their place.
  auto* titleArea = new QScrollArea(header);
  titleArea->setFrameShape(QFrame::NoFrame);
  titleArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  titleArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  titleArea->setWidgetResizable(true);
  titleArea->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  // Made without a parent because setWidget below takes ownership of it.
  auto* titleRow = new QWidget;
  auto* tr = new QHBoxLayout(titleRow);
  tr->setContentsMargins(0, 0, 0, 0);
  QLabel* icon = ui::plainLabel(kCamera, titleRow);
  tone(icon, VxColors::accent());
  title_ = makeHeading(titleRow);
  title_->setWordWrap(false);
  pill_ = new ui::LiveStatusPill(titleRow);
  deviceCount_ = ui::plainLabel(QString(), titleRow);
  deviceCount_->setObjectName(QStringLiteral("deviceCount"));
  deviceCount_->setStyleSheet(QStringLiteral("background: %1; border: 1px solid %2; border-radius: 10px; padding: 2px 8px;")
                                  .arg(VxColors::raisedSurface().name(), VxColors::border().name()));
  tr->addWidget(icon);
  tr->addWidget(title_);
  tr->addWidget(pill_);
  tr->addWidget(deviceCount_);
  tr->addStretch();
  titleArea->setWidget(titleRow);
  // Measured after the row has its widgets, since the size hint counts just what the layout
  // already holds.
  titleArea->setFixedHeight(titleRow->sizeHint().height() + 12);
  hl->addWidget(titleArea, 1);
  updateChip_ = makeButton(QString(), "chip", header);
  updateChip_->setObjectName(QStringLiteral("updateChip"));
  QObject::connect(updateChip_, &QPushButton::clicked, this, [this] {
    // The offer is tested again at the click, because it is an optional in the controller's
    // current state and is dereferenced here.
    if (controller_->state().availableUpdate) showUpdateDialog(*controller_->state().availableUpdate);
  });
  privacy_ = makeButton(QString(), "outlined", header);
  privacy_->setObjectName(QStringLiteral("privacyButton"));
  QObject::connect(privacy_, &QPushButton::clicked, this, [this] { launch(controller_->togglePrivacyShutter()); });
  settingsButton_ = new QToolButton(header);
  settingsButton_->setObjectName(QStringLiteral("settingsButton"));
  settingsButton_->setText(ui::mnemonicSafe(kGear));
  QObject::connect(settingsButton_, &QToolButton::clicked, this, [this] { showSettingsDialog(); });
  hl->addWidget(updateChip_);
  hl->addWidget(privacy_);
  hl->addWidget(settingsButton_);
  column->addWidget(header);

  // Strip.
  strip_ = new QFrame(this);
  // applyStrip styles the strip through this name; changing it here alone would lose the
  // background colour.
  strip_->setObjectName(QStringLiteral("statusStrip"));
  auto* sl = new QHBoxLayout(strip_);
  sl->setContentsMargins(14, 6, 14, 6);
  stripText_ = ui::plainLabel(QString(), strip_);
  stripText_->setObjectName(QStringLiteral("stripText"));
  stripText_->setWordWrap(true);
  // A set-up's outcome may hold a command to copy.
  stripText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stripButton_ = makeButton(QString(), "outlined", strip_);
  stripButton_->setObjectName(QStringLiteral("stripButton"));
  QObject::connect(stripButton_, &QPushButton::clicked, this, [this] { launch(registerDriver()); });
  sl->addWidget(stripText_, 1);
  sl->addWidget(stripButton_);
  strip_->hide();
  column->addWidget(strip_);

  // Main row.
  auto* main = new QHBoxLayout;
  main->setSpacing(0);
  auto* stage = new QWidget(this);
  auto* st = new QVBoxLayout(stage);
  st->setContentsMargins(16, 12, 16, 12);
  QWidget* chips = ui::flowContainer(stage);
  // The order is tied to applyStage, which writes transport to chip 0, video to chip 1 and latency
  // to chip 2.
  const QString icons[] = {kWifi, kSpeed, kTimer};
  for (std::size_t i = 0; i < telemetry_.size(); ++i) {
    telemetry_[i] = new ui::TelemetryChip(icons[i], chips);
    telemetry_[i]->setObjectName(QStringLiteral("telemetry%1").arg(i));
    chips->layout()->addWidget(telemetry_[i]);
  }
  st->addWidget(chips);
  // Stays empty here; applyStage makes the chips once it knows which slots there are.
  slotRow_ = ui::flowContainer(stage);
  slotRow_->setObjectName(QStringLiteral("slotRow"));
  st->addWidget(slotRow_);
  layoutRow_ = ui::flowContainer(stage);
  for (std::size_t i = 0; i < layouts_.size(); ++i) {
    const QString mode = QLatin1String(kLayouts[i].mode);
    layouts_[i] = makeChip(QString(), false, layoutRow_);
    layouts_[i]->setObjectName(QStringLiteral("layout_") + mode);
    QObject::connect(layouts_[i], &QPushButton::clicked, this, [this, mode] { launch(controller_->setMultiCamLayout(mode)); });
    layoutRow_->layout()->addWidget(layouts_[i]);
  }
  // Lives in the layout row, so it disappears with that row when there are no camera slots,
  // whatever its own visibility says.
  swap_ = makeButton(QString(), "chip", layoutRow_);
  swap_->setObjectName(QStringLiteral("swapChip"));
  QObject::connect(swap_, &QPushButton::clicked, this, [this] { launch(controller_->swapPrimaryAndSecondaryCameras()); });
  layoutRow_->layout()->addWidget(swap_);
  st->addWidget(layoutRow_);
  preview_ = new PreviewStack(textures, stage);
  // Resuming is the same toggle as the header button and Ctrl+Shift+P; no separate call turns the
  // shutter off.
  preview_->overlay()->onResume = [this] { launch(controller_->togglePrivacyShutter()); };
  st->addWidget(preview_, 1);
  QWidget* toggles = ui::flowContainer(stage);
  // Four arrays share this order: the calls, the names below, and the texts and states in
  // applyStage. A new toggle needs an entry in each of them and a larger toggles_. The thirds call
  // returns no task to launch, unlike the other three.
  const std::function<void()> toggleCalls[] = {
      [this] { controller_->toggleRuleOfThirds(); }, [this] { launch(controller_->toggleMirror()); },
      [this] { launch(controller_->toggleVirtualCamera()); }, [this] { launch(controller_->toggleVirtualMic()); }};
  const char* toggleNames[] = {"toggleThirds", "toggleMirror", "toggleCamera", "toggleMic"};
  for (std::size_t i = 0; i < toggles_.size(); ++i) {
    toggles_[i] = makeChip(QString(), false, toggles);
    toggles_[i]->setObjectName(QLatin1String(toggleNames[i]));
    QObject::connect(toggles_[i], &QPushButton::clicked, this, toggleCalls[i]);
    toggles->layout()->addWidget(toggles_[i]);
  }
  st->addWidget(toggles);
  main->addWidget(stage, 1);
  auto* divider = new QFrame(this);
  divider->setProperty("vxRole", QStringLiteral("vdivider"));
  divider->setFixedWidth(1);
  main->addWidget(divider);
  inspector_ = new StudioInspector(controller_, this);
  inspector_->setFixedWidth(396);
  main->addWidget(inspector_);
  column->addLayout(main, 1);

  // Shortcuts; held keys repeat. They wait while a dialog is over the window.
  auto shortcut = [this](const QKeySequence& keys, std::function<void()> action) {
    auto* s = new QShortcut(keys, this);
    s->setContext(Qt::WindowShortcut);
    s->setAutoRepeat(true);
    // The dialog test is made when the keys are pressed, not when the shortcut is set up, so the
    // shortcuts come back as soon as the dialog is gone.
    QObject::connect(s, &QShortcut::activated, this, [this, action] {
      if (!dialogOpen()) action();
    });
    shortcuts_.push_back(s);
  };
  shortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P), [this] { launch(controller_->togglePrivacyShutter()); });
  // The digit keys have consecutive codes, so Key_0 + n is the digit n. Slots count from 0: Ctrl+3
  // selects slot 2, whose chip reads "3".
  for (int n = 1; n <= 4; ++n)
    shortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_0 + n)), [this, n] { launch(controller_->selectCameraSlot(n - 1)); });
  setFocusPolicy(Qt::StrongFocus);

  QObject::connect(controller_, &controller::DesktopStudioController::stateChanged, this,
                   [this] { apply(controller_->state()); });
  // The widgets have no texts yet, and the signal reports later changes, so the state as it stands
  // is shown by hand.
  apply(controller_->state());
  // After the first build, not inside it; the only place it starts.
  QTimer::singleShot(0, this, [this] { launch(controller_->bootstrap()); });
}

// Looks at direct children that are visible, so a scrim that is hidden but not yet deleted does
// not hold back the shortcuts.
bool DesktopStudioScreen::dialogOpen() const {
  for (const DialogScrim* scrim : findChildren<DialogScrim*>(Qt::FindDirectChildrenOnly))
    if (scrim->isVisible()) return true;
  return false;
}

// Safe to repeat with an unchanged state: it derives what it shows from `state` and the language,
// and remembers just the prompted ids and what helps it skip needless rebuilding. The language is
// read once and handed down, so the parts agree.
void DesktopStudioScreen::apply(const DesktopStudioState& state) {
  const ui::VxLocalizations l10n = ui::VxLocalizations::of(this);
  const auto& session = state.session;
  title_->setText(l10n.appTitleDesktop());
  const std::int64_t frames = session ? session->videoFramesReceived : 0;
  const bool port = session && session->receiverPort.has_value();
  // Received frames win over everything: live. Without frames, no receiver port means ready and an
  // open port means waiting for the phone. The second argument is true for live and waiting, false
  // for ready.
  pill_->set(frames > 0 ? l10n.live() : !port ? l10n.ready() : l10n.waitingForPhone(), frames > 0 || port);
  deviceCount_->setText(kPhone + QLatin1Char(' ') + QString::number(state.connectedDevices.size()) + QStringLiteral(" / 4"));
  deviceCount_->setVisible(!state.connectedDevices.empty());
  // Dismissing an update hides the chip but leaves the offer in the state, so its text is still
  // kept current below.
  updateChip_->setVisible(state.availableUpdate && !state.updateDismissed);
  if (state.availableUpdate) {
    updateChip_->setText(ui::mnemonicSafe(kDownload + QLatin1Char(' ') +
                                          (state.updateDownloading ? QStringLiteral("Downloading…")
                                                                   : QStringLiteral("Update v") + state.availableUpdate->version)));
    // Disabled during a download, so a click cannot open the update dialog again.
    updateChip_->setEnabled(!state.updateDownloading);
  }
  const bool privacy = session && session->privacyShutter;
  // The text names what the next click does, not the present state: it offers to resume while the
  // shutter is on.
  privacy_->setText(ui::mnemonicSafe(privacy ? kCamera + QLatin1Char(' ') + l10n.resumeFeed()
                                             : kNoCamera + QLatin1Char(' ') + l10n.privacyShutter()));
  settingsButton_->setToolTip(plainTooltip(l10n.settings()));
  applyStrip(state, l10n);
  applyStage(state, l10n);
  inspector_->apply(state, l10n);
  // settings_ is a QPointer, so it is null before the first opening and again once the dialog is
  // deleted.
  if (settings_) settings_->apply(state, l10n);

  // Each request once, after this pass; ids that left are forgotten.
  std::set<std::int64_t> pending;
  for (const auto& request : state.pendingRequests) {
    // insert reports whether the id was new. With requests 7 and 8 pending, the first pass queues
    // two prompts and a second pass none. The lambda copies the request, because `state` may have
    // changed by the time it runs.
    pending.insert(request.requestId);
    if (prompted_.insert(request.requestId).second)
      QTimer::singleShot(0, this, [this, request] { showIncomingConnectionModal(request); });
  }
  // If 7 is no longer pending it leaves the set, so the set cannot grow without end and a later
  // request numbered 7 is prompted again.
  std::erase_if(prompted_, [&](std::int64_t id) { return !pending.count(id); });
}

// Picks one message by rank: an error, then a driver that needs updating, then the ordinary
// banner. A lower one is not lost; it shows on a later pass if it is still in the state when the
// higher one has gone.
void DesktopStudioScreen::applyStrip(const DesktopStudioState& state, const ui::VxLocalizations& l10n) {
  std::optional<QString> text, button;
  QColor color;
  if (state.errorMessage) {
    text = *state.errorMessage;
    color = VxColors::danger();
  } else if (state.driverStatus && state.driverStatus->supported && state.driverStatus->updateRequired) {
    text = state.driverStatus->message;
    // Otherwise a set-up that did not help would end unseen.
    if (setUpBanner_ && state.statusBanner == setUpBanner_) *text += QLatin1Char('\n') + *setUpBanner_;
    color = VxColors::warning();
    // Both wordings lead to the same registerDriver call.
    button = state.driverStatus->installed ? QStringLiteral("Update Driver") : l10n.registerVirtualCamAdmin();
  } else if (state.statusBanner) {
    text = *state.statusBanner;
    color = VxColors::accent();
    // The button depends on these phrases appearing in the banner with this exact spelling, so
    // rewording the banner where it is written would drop the button here.
    if (text->contains(QLatin1String("Register Virtual Cam")) || text->contains(QLatin1String("MFCreateVirtualCamera")))
      button = l10n.registerVirtualCamAdmin();
  }
  strip_->setVisible(text.has_value());
  if (!text) return;
  // Setting a style sheet makes Qt restyle the widget, so it is done only on a change of colour.
  // On the first pass the property is unset and yields an invalid colour, which differs from the
  // real ones.
  if (strip_->property("vxTone").value<QColor>() != color) {
    strip_->setStyleSheet(QStringLiteral("QFrame#statusStrip { background: %1; border: none; }").arg(ui::rgba(color, 0.14)));
    strip_->setProperty("vxTone", color);
  }
  stripText_->setText(*text);
  tone(stripText_, color);
  stripButton_->setVisible(button.has_value());
  if (button) stripButton_->setText(ui::mnemonicSafe(kShield + QLatin1Char(' ') + *button));
}

// Used by the strip's button and the settings dialog alike. It sets setUpBanner_ twice, before and
// after the wait, so that applyStrip can tell this set-up's banner from an unrelated one.
async::Task<void> DesktopStudioScreen::registerDriver() {
  // The screen or the controller may be destroyed during the wait. These guards live in the
  // coroutine and can be read even when `this` is gone.
  const QPointer<DesktopStudioScreen> self(this);
  const QPointer<controller::DesktopStudioController> controller(controller_);
  auto setUp = controller_->registerVirtualCameraDriver();
  // The request is the banner now, the outcome once the set-up ended.
  setUpBanner_ = controller_->state().statusBanner;
  // Changing setUpBanner_ emits no signal, so the strip needs a pass of its own to take it into
  // account.
  apply(controller_->state());
  co_await setUp;
  // Must come before any member is touched, since a member access goes through `this`.
  if (!self || !controller) co_return;
  setUpBanner_ = controller->state().statusBanner;
  apply(controller->state());
}

void DesktopStudioScreen::applyStage(const DesktopStudioState& state, const ui::VxLocalizations& l10n) {
  const auto& s = state.session;
  telemetry_[0]->set(l10n.transportLabel(), s && !s->transport.isEmpty() ? s->transport : l10n.ready());
  const std::int64_t frames = s ? s->videoFramesReceived : 0;
  QString video;
  // Before the first frame the chip shows the target, "1080p · 30 fps" when nothing is known.
  // Afterwards it shows measured values: 59.8 fps and 6400 kbps read "60 fps · 6.4 Mbps". That
  // branch may dereference `s`, since a frame count above zero implies a session.
  if (frames < 1) {
    video = (s && !s->resolutionLabel.isEmpty() ? s->resolutionLabel : QStringLiteral("1080p")) + QStringLiteral(" · ") +
            QString::number(s && s->fpsTarget > 0 ? s->fpsTarget : 30) + QStringLiteral(" fps");
  } else {
    video = QString::number(s->measuredFps, 'f', 0) + QStringLiteral(" fps · ") +
            QString::number(s->bitrateKbps / 1000.0, 'f', 1) + QStringLiteral(" Mbps");
  }
  telemetry_[1]->set(l10n.videoLabel(), video);
  const double latency = s ? s->latencyMs : 0;
  telemetry_[2]->set(l10n.latencyLabel(), QString::number(latency, 'f', 0) + QStringLiteral(" ms"));
  telemetry_[2]->setVisible(latency > 0);

  // The chips are kept while the slots stay the same ones; a chip's slot
  // number is fixed when it is made.
  bool sameSlots = slotChips_.size() == state.cameraSlots.size();
  for (std::size_t i = 0; sameSlots && i < slotChips_.size(); ++i)
    sameSlots = slotChips_[i].first == state.cameraSlots[i].slot;
  if (!sameSlots) {
    // slotChips_ holds bare pointers to the chips in this row, so the two are emptied together.
    clearLayout(slotRow_->layout());
    slotChips_.clear();
    for (const auto& slot : state.cameraSlots) {
      QPushButton* chip = makeChip(QString(), false, slotRow_);
      chip->setObjectName(QStringLiteral("slotChip%1").arg(slot.slot));
      // Copied for the click handler, which outlives the loop's reference to the slot.
      const std::int64_t n = slot.slot;
      QObject::connect(chip, &QPushButton::clicked, this, [this, n] { launch(controller_->selectCameraSlot(n)); });
      slotRow_->layout()->addWidget(chip);
      slotChips_.emplace_back(n, chip);
    }
  }
  // Chip i belongs to slot i here, either because the slots matched or because the chips were just
  // made in that order.
  for (std::size_t i = 0; i < slotChips_.size(); ++i) {
    const auto& slot = state.cameraSlots[i];
    QPushButton* chip = slotChips_[i].second;
    chip->setText(ui::mnemonicSafe(QString::number(slot.slot + 1) + QStringLiteral(" · ") + slot.label));
    chip->setChecked(slot.isActive);
    // The property remembers which icon the chip has, so that the icon is not painted on every
    // pass. A new chip has no such property and gets its icon at once.
    if (chip->property("vxConnected").isNull() || chip->property("vxConnected").toBool() != slot.isConnected) {
      chip->setIcon(slot.isConnected ? dotIcon(VxColors::success(), true) : dotIcon(VxColors::muted(), false));
      chip->setProperty("vxConnected", slot.isConnected);
    }
  }
  slotRow_->setVisible(!state.cameraSlots.empty());
  layoutRow_->setVisible(!state.cameraSlots.empty());
  const QString mode = s && !s->layoutMode.isEmpty() ? s->layoutMode : QStringLiteral("single");
  for (std::size_t i = 0; i < layouts_.size(); ++i) {
    layouts_[i]->setText(ui::mnemonicSafe(l10n.t(QLatin1String(kLayouts[i].key))));
    layouts_[i]->setChecked(mode == QLatin1String(kLayouts[i].mode));
  }
  swap_->setText(ui::mnemonicSafe(kSwap + QLatin1Char(' ') + l10n.swapCameras()));
  // Swapping is offered in the two layouts "pip" and "split" and hidden in the others.
  swap_->setVisible(mode == QLatin1String("pip") || mode == QLatin1String("split"));

  preview_->apply(state, l10n);
  const QString toggleTexts[] = {l10n.framingGrid(), l10n.mirrorPreview(), l10n.virtualCamera(), l10n.virtualMic()};
  const bool toggleOn[] = {state.showRuleOfThirds, s && s->mirrorHorizontal, s && s->virtualCameraActive,
                           state.audioOutputActive};
  for (std::size_t i = 0; i < toggles_.size(); ++i) {
    toggles_[i]->setText(ui::mnemonicSafe(toggleTexts[i]));
    // setChecked does not emit clicked, the signal the toggles are connected to, so showing a
    // state cannot trigger the call again.
    toggles_[i]->setChecked(toggleOn[i]);
  }
}

// The answer is sent when the dialog finishes, in whichever way; closing it without a choice also
// sends what answer() then returns.
void DesktopStudioScreen::showIncomingConnectionModal(const controller::DesktopPendingRequest& request) {
  auto* prompt = new IncomingConnectionPrompt(request, ui::VxLocalizations::of(this));
  prompt->setObjectName(QStringLiteral("prompt%1").arg(request.requestId));
  const std::int64_t id = request.requestId;
  // With `this` as context: a screen that is gone sends nothing.
  QObject::connect(prompt, &QDialog::finished, this,
                   [this, prompt, id] { launch(controller_->respondConnectionRequest(id, prompt->answer())); });
  openOver(this, prompt, false);
}

// The dialog is filled before it opens, and settings_ lets later passes of apply keep it current.
// The pointer follows the latest dialog. Its driver button goes through this screen, so the
// outcome reaches the strip as well.
void DesktopStudioScreen::showSettingsDialog() {
  auto* dialog = new SettingsDialog(controller_);
  dialog->onOpenLegal = [this](const ui::VxLegalDocument& doc, const QString& title) { showLegalDialog(doc, title); };
  dialog->onRegisterDriver = [this] { launch(registerDriver()); };
  settings_ = dialog;
  dialog->apply(controller_->state(), ui::VxLocalizations::of(this));
  openOver(this, dialog, true);
}

// The language is taken at opening and no pointer is kept, so apply does not update an open legal
// dialog.
void DesktopStudioScreen::showLegalDialog(const ui::VxLegalDocument& document, const QString& title) {
  const ui::VxLocalizations l10n = ui::VxLocalizations::of(this);
  openOver(this, new LegalDialog(document, title, l10n, l10n), true);
}

void DesktopStudioScreen::showUpdateDialog(const controller::DesktopUpdateInfo& offer) {
  openOver(this, new UpdateDialog(offer, controller_, ui::VxLocalizations::of(this)), true);
}

}  // namespace app::screen
