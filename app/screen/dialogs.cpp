/*
 * Builds the application's dialogs and lays them over the host window on a dark scrim. openOver()
 * puts a dialog into a DialogScrim, which becomes its parent, centres it, holds back mouse presses
 * from what lies beneath and deletes itself, dialog included, once the dialog finishes. The
 * dialogs build their widgets in their constructors. The settings dialog also needs apply() to
 * receive its texts and values, and it passes the user's changes to the controller as they are
 * made. The connection prompt just records an answer and closes, leaving the answer to be read by
 * its opener.
 */
#include "app/screen/dialogs.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <algorithm>

#include "app/screen/screen_kit.h"
#include "app/ui/legal_document_view.h"
#include "app/ui/theme.h"
#include "app/ui/widgets.h"

namespace app::screen {

using controller::DesktopStudioState;
using ui::VxColors;

namespace {

// The icon is a text glyph, so it can be coloured like a label. The title takes the spare width
// and wraps, which keeps a long translation inside the dialog.
QWidget* titleRow(const QString& icon, const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* glyph = ui::plainLabel(icon, row);
  tone(glyph, VxColors::accent());
  QLabel* title = ui::plainLabel(text, row);
  title->setObjectName(QStringLiteral("dialogTitle"));
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.25);
  title->setFont(f);
  title->setWordWrap(true);
  layout->addWidget(glyph);
  layout->addWidget(title, 1);
  return row;
}

// Returned without text; SettingsDialog::apply() fills it in and turns it into capitals.
QLabel* sectionTitle(QWidget* parent) {
  QLabel* label = ui::plainLabel(QString(), parent);
  QFont f = label->font();
  f.setBold(true);
  // Small, but not so small that the dots of Ä, Ö, Ü melt into the capitals.
  f.setPointSizeF(f.pointSizeF() * 0.92);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  label->setFont(f);
  tone(label, VxColors::muted(), true);
  return label;
}

// Scales the label's own font, so 10 pt becomes 8.5 pt and the text follows the base size. Pass
// muted as false to leave the vxRole property unset.
QLabel* small(QWidget* parent, bool muted = true) {
  QLabel* label = ui::plainLabel(QString(), parent);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPointSizeF(f.pointSizeF() * 0.85);
  label->setFont(f);
  if (muted) label->setProperty("vxRole", QStringLiteral("muted"));
  return label;
}

// A width of 0 or less means that the dialog has no fixed width and takes its size from its
// layout. Changing window flags hides a widget in Qt, so the dialog has to be shown after this
// call, as openOver() does.
void frameDialog(QDialog* dialog, int width) {
  dialog->setWindowFlags(Qt::Widget);  // laid on the scrim, not a window of its own
  dialog->setAttribute(Qt::WA_StyledBackground);
  dialog->setProperty("vxDialog", true);
  // The selector matches the property set just above, so the border and radius are not inherited
  // by widgets inside the dialog. The property is set first because Qt evaluates such selectors
  // when the sheet is applied.
  dialog->setStyleSheet(QStringLiteral("QDialog[vxDialog=\"true\"] { background: %1; border: 1px solid %2; border-radius: 16px; }")
                            .arg(VxColors::surface().name(), VxColors::border().name()));
  if (width > 0) dialog->setFixedWidth(width);
}

}  // namespace

// Neither host nor dialog may be null. The dialog becomes a child of the scrim and is destroyed
// with it, so a caller must not delete it as well or keep a plain pointer beyond its end.
DialogScrim::DialogScrim(QWidget* host, QDialog* dialog, bool dismissible)
    : QWidget(host), dialog_(dialog), dismissible_(dismissible) {
  setAttribute(Qt::WA_DeleteOnClose);
  dialog->setParent(this);
  // Equal minimum and maximum widths are the mark of setFixedWidth(): a dialog fixed at 420 passes
  // 420 on, while one with free limits passes 0 and is sized by its content.
  frameDialog(dialog, dialog->minimumWidth() == dialog->maximumWidth() ? dialog->width() : 0);
  host->installEventFilter(this);
  dialog->installEventFilter(this);
  // The signal comes from the dialog, a child of this scrim, so deleting at once would destroy the
  // sender in the middle of its own call. Hiding takes the scrim off the screen until the deferred
  // delete runs.
  QObject::connect(dialog, &QDialog::finished, this, [this] { deleteLater(); hide(); });
  place();
}

// Fits the scrim to the host and centres the dialog with at least 12 pixels free on each side
// where its size limits allow. In a host of 1000 by 700, a dialog wanting 420 by 800 is cut to 420
// by 676 and placed at 290, 12. adjustSize() comes first so that the dialog can grow back to its
// natural size after the host was small.
void DialogScrim::place() {
  setGeometry(parentWidget()->rect());
  dialog_->adjustSize();
  QSize size = dialog_->size().boundedTo(rect().size() - QSize(24, 24));
  dialog_->resize(size);
  dialog_->move((width() - size.width()) / 2, (height() - size.height()) / 2);
}

// Places the dialog again when the host is resized or when the dialog's content asks for a new
// layout, as longer texts after a language change may do. Returning false lets the watched widget
// still handle the event itself.
bool DialogScrim::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == parentWidget() && event->type() == QEvent::Resize) ||
      (watched == dialog_ && event->type() == QEvent::LayoutRequest))
    place();
  return false;
}

void DialogScrim::mousePressEvent(QMouseEvent* event) {
  // The dialog is a direct child, so its geometry and the event position share the scrim's
  // coordinates. The test is needed because a press that the dialog ignores is passed up to this
  // widget as well. reject() leads to finished, which removes the scrim.
  if (dismissible_ && !dialog_->geometry().contains(event->position().toPoint())) dialog_->reject();
  event->accept();  // nothing under the scrim is reachable
}

void DialogScrim::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // An alpha of 140 out of 255 covers the host with about 55 percent black.
  p.fillRect(rect(), QColor(0, 0, 0, 140));
}

// The scrim must exist before the dialog is shown, because its constructor reparents the dialog
// and changes its flags. It is then raised above the host's other children. open() returns at
// once, so the outcome has to be taken from the dialog's signals. The focus is moved last, so that
// keys go to the dialog and no longer to a widget beneath.
void openOver(QWidget* host, QDialog* dialog, bool dismissible) {
  auto* scrim = new DialogScrim(host, dialog, dismissible);
  scrim->show();
  scrim->raise();
  dialog->open();
  dialog->setFocus();
}

// Takes its texts from the request once; a request that changes later needs a new prompt.
IncomingConnectionPrompt::IncomingConnectionPrompt(const controller::DesktopPendingRequest& r,
                                                   const ui::VxLocalizations& l10n, QWidget* parent)
    : QDialog(parent) {
  setFixedWidth(420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 20, 22, 18);
  column->addWidget(titleRow(kPhone, l10n.incomingConnectionTitle(), this));
  auto* nameRow = new QHBoxLayout;
  QLabel* name = ui::plainLabel(r.deviceName, this);
  name->setObjectName(QStringLiteral("promptName"));
  name->setWordWrap(true);
  QFont big = name->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.2);
  name->setFont(big);
  nameRow->addWidget(name, 1);
  if (r.alreadyTrusted) {
    QLabel* paired = ui::plainLabel(l10n.pairedBadge(), this);
    paired->setObjectName(QStringLiteral("pairedBadge"));
    paired->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 1px 6px; font-weight: bold;")
                              .arg(VxColors::success().name(), ui::rgba(VxColors::success(), 0.16)));
    nameRow->addWidget(paired);
  }
  column->addLayout(nameRow);
  QLabel* where = small(this);
  where->setObjectName(QStringLiteral("promptWhere"));
  where->setText(r.platform + QStringLiteral(" · ") + r.remoteAddress);
  column->addWidget(where);

  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("codePanel"));
  panel->setStyleSheet(QStringLiteral("QFrame#codePanel { border: 1px solid %1; border-radius: 12px; background: transparent; }")
                           .arg(ui::rgba(VxColors::accent(), 0.45)));
  auto* pc = new QVBoxLayout(panel);
  QLabel* codeTitle = small(panel);
  codeTitle->setText(l10n.verificationCode());
  QLabel* code = ui::plainLabel(r.verificationCode, panel);
  code->setObjectName(QStringLiteral("promptCode"));
  QFont codeFont = code->font();
  // A fixed point size, unlike the scaled fonts around it, with extra spacing between the
  // characters so that the code can be compared one character at a time.
  codeFont.setPointSize(28);
  codeFont.setWeight(QFont::ExtraBold);
  codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 6);
  code->setFont(codeFont);
  tone(code, VxColors::accent(), true);
  QLabel* words = small(panel);
  words->setObjectName(QStringLiteral("promptWords"));
  words->setText(r.verificationWords);
  pc->addWidget(codeTitle);
  pc->addWidget(code);
  pc->addWidget(words);
  column->addWidget(panel);
  QLabel* body = ui::plainLabel(l10n.incomingConnectionBody(), this);
  body->setWordWrap(true);
  column->addWidget(body);

  auto* buttons = new QHBoxLayout;
  QPushButton* deny = makeButton(l10n.deny(), "text", this);
  deny->setObjectName(QStringLiteral("deny"));
  toneButton(deny, VxColors::danger());
  QPushButton* once = makeButton(l10n.allowOnce(), "outlined", this);
  once->setObjectName(QStringLiteral("allowOnce"));
  QPushButton* always = makeButton(l10n.alwaysTrust(), "filled", this);
  always->setObjectName(QStringLiteral("alwaysTrust"));
  // Refusing also goes through choose(), so all three buttons close the dialog in the same way and
  // differ in the recorded string alone.
  QObject::connect(deny, &QPushButton::clicked, this, [this] { choose(QStringLiteral("deny")); });
  QObject::connect(once, &QPushButton::clicked, this, [this] { choose(QStringLiteral("allow_once")); });
  QObject::connect(always, &QPushButton::clicked, this, [this] { choose(QStringLiteral("always_trust")); });
  buttons->addWidget(deny);
  buttons->addStretch();
  buttons->addWidget(once);
  buttons->addWidget(always);
  column->addLayout(buttons);
}

// The answer is stored before accept(), because accept() emits the signals on which a listener may
// read it. QDialog's result is Accepted for "deny" too, so the result code cannot tell a refusal
// from a permission. A dialog closed by reject() does not come through here and leaves answer_ as
// it was.
void IncomingConnectionPrompt::choose(const QString& answer) {
  answer_ = answer;
  accept();
}

// Creates the widgets and connects them, mostly without text; apply() must run before the dialog
// is shown. The texts about updates are set here and stay the same in every language.
SettingsDialog::SettingsDialog(controller::DesktopStudioController* controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setFixedWidth(480);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(20, 18, 20, 16);
  auto* titleBox = new QHBoxLayout;
  QLabel* gear = ui::plainLabel(kGear, this);
  tone(gear, VxColors::accent());
  title_ = makeHeading(this);
  title_->setObjectName(QStringLiteral("dialogTitle"));
  titleBox->addWidget(gear);
  titleBox->addWidget(title_, 1);
  outer->addLayout(titleBox);

  auto* area = new QScrollArea(this);
  // The page takes the width of the area, so its wrapping labels break their lines to fit; with
  // the horizontal bar off, nothing could be scrolled sideways.
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setMinimumHeight(420);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  general_ = sectionTitle(page);
  column->addWidget(general_);
  languageLabel_ = ui::plainLabel(QString(), page);
  language_ = new QComboBox(page);
  language_->setObjectName(QStringLiteral("languageBox"));
  // activated is emitted for a choice by the user and not for setCurrentIndex(), so apply() cannot
  // send the locale back to the controller. The index refers to languageOptions(), in whose order
  // apply() fills the box, and the range check covers -1.
  QObject::connect(language_, &QComboBox::activated, this, [this](int index) {
    const auto& options = ui::languageOptions();
    if (index >= 0 && index < int(options.size())) controller_->setLocaleCode(options[std::size_t(index)].code);
  });
  auto* langRow = new QHBoxLayout;
  langRow->addWidget(languageLabel_);
  langRow->addWidget(language_, 1);
  column->addLayout(langRow);

  QFrame* acceptCard = makeCard(page);
  auto* ac = new QVBoxLayout(acceptCard);
  autoAccept_ = new QCheckBox(acceptCard);
  autoAccept_->setObjectName(QStringLiteral("autoAccept"));
  // clicked, unlike toggled, is not emitted by setChecked(), so a state being applied does not
  // come back as a request. This call asks the controller to flip its own value, while the update
  // box below passes the new value on.
  QObject::connect(autoAccept_, &QCheckBox::clicked, this, [this] { launch(controller_->toggleAutoAcceptTrusted()); });
  autoAcceptSubtitle_ = small(acceptCard);
  ac->addWidget(autoAccept_);
  ac->addWidget(autoAcceptSubtitle_);
  column->addWidget(acceptCard);

  QFrame* updateCard = makeCard(page);
  auto* uc = new QVBoxLayout(updateCard);
  autoUpdate_ = new QCheckBox(ui::mnemonicSafe(QStringLiteral("Automatically check for updates")), updateCard);
  autoUpdate_->setObjectName(QStringLiteral("autoUpdate"));
  QObject::connect(autoUpdate_, &QCheckBox::clicked, this, [this](bool on) { launch(controller_->setAutoUpdateCheck(on)); });
  autoUpdateSubtitle_ = small(updateCard);
  // VX_MAKER_WEB_HOST has to be a macro that expands to a string literal, since QStringLiteral
  // builds its data at compile time.
  autoUpdateSubtitle_->setText(QStringLiteral("Fetches a small public file from ") +
                               QStringLiteral(VX_MAKER_WEB_HOST) + QStringLiteral(" at start-up. Nothing else is sent."));
  checkNow_ = makeButton(QStringLiteral("Check now"), "text", updateCard);
  checkNow_->setObjectName(QStringLiteral("checkNow"));
  QObject::connect(checkNow_, &QPushButton::clicked, this, [this] { launch(controller_->checkForUpdateNow()); });
  uc->addWidget(autoUpdate_);
  uc->addWidget(autoUpdateSubtitle_);
  uc->addWidget(checkNow_, 0, Qt::AlignRight);
  column->addWidget(updateCard);

  trustedTitle_ = sectionTitle(page);
  trustedTitle_->setObjectName(QStringLiteral("trustedTitle"));
  column->addWidget(trustedTitle_);
  QFrame* trustedCard = makeCard(page);
  auto* tc = new QVBoxLayout(trustedCard);
  trustedEmpty_ = small(trustedCard);
  tc->addWidget(trustedEmpty_);
  // A layout of its own for the entries, so that apply() can clear it without touching the label
  // for the empty list above.
  trustedList_ = new QVBoxLayout;
  tc->addLayout(trustedList_);
  column->addWidget(trustedCard);

  about_ = sectionTitle(page);
  column->addWidget(about_);
  auto* legal = new QHBoxLayout;
  privacy_ = makeButton(QString(), "outlined", page);
  privacy_->setObjectName(QStringLiteral("privacyButton"));
  terms_ = makeButton(QString(), "outlined", page);
  terms_->setObjectName(QStringLiteral("termsButton"));
  // The title is read from l10n_ at the click, so it follows a change of language. The document is
  // handed on as returned, which matters because LegalDialog recognises it by its address. Without
  // a callback the click does nothing.
  QObject::connect(privacy_, &QPushButton::clicked, this, [this] {
    if (onOpenLegal) onOpenLegal(ui::VxLegalDocs::privacyPolicy(), l10n_.privacyPolicy());
  });
  QObject::connect(terms_, &QPushButton::clicked, this, [this] {
    if (onOpenLegal) onOpenLegal(ui::VxLegalDocs::termsOfService(), l10n_.termsOfService());
  });
  legal->addWidget(privacy_, 1);
  legal->addWidget(terms_, 1);
  column->addLayout(legal);
  summary_ = ui::plainLabel(QString(), page);
  summary_->setWordWrap(true);
  column->addWidget(summary_);
  info_ = small(page);
  info_->setObjectName(QStringLiteral("coreInfo"));
  column->addWidget(info_);
  admin_ = makeButton(QString(), "outlined", page);
  admin_->setObjectName(QStringLiteral("adminButton"));
  // A callback set by the owner replaces the controller call; the two never both run.
  QObject::connect(admin_, &QPushButton::clicked, this, [this] {
    if (onRegisterDriver)
      onRegisterDriver();
    else
      launch(controller_->registerVirtualCameraDriver());
  });
  column->addWidget(admin_);
  column->addStretch();
  // The page was made without a parent; the scroll area takes ownership of it here.
  area->setWidget(page);
  outer->addWidget(area, 1);

  close_ = makeButton(QString(), "filled", this);
  close_->setObjectName(QStringLiteral("close"));
  // Changes are sent as they are made, so there is nothing to save or undo when the dialog closes.
  QObject::connect(close_, &QPushButton::clicked, this, &QDialog::accept);
  outer->addWidget(close_, 0, Qt::AlignRight);
}

// Brings the texts and values in line with the state. It can run while the dialog is open, so the
// language box and the trusted entries are rebuilt only when their content differs.
void SettingsDialog::apply(const DesktopStudioState& state, const ui::VxLocalizations& l10n) {
  // Kept as a copy because the legal buttons need a title long after this call has returned.
  l10n_ = l10n;
  title_->setText(l10n.settings());
  general_->setText(l10n.generalSection().toUpper());
  languageLabel_->setText(kGlobe + QLatin1Char(' ') + l10n.language());
  {
    const QSignalBlocker quiet(language_);
    const auto& options = ui::languageOptions();
    const QString systemDefault = l10n.t(QStringLiteral("systemDefault"));
    // The native labels do not depend on the current language, so the text of the system default
    // is enough to notice a change. This counts on that option, the one without a code, being at
    // index 0.
    if (language_->count() != int(options.size()) || language_->itemText(0) != systemDefault) {
      language_->clear();
      for (const auto& option : options) language_->addItem(option.code ? option.nativeLabel : systemDefault);
    }
    // A locale that matches no option leaves index 0, the system default, selected.
    int chosen = 0;
    for (std::size_t i = 0; i < options.size(); ++i)
      if (options[i].code == state.localeCode) chosen = int(i);
    if (language_->currentIndex() != chosen) language_->setCurrentIndex(chosen);
  }
  {
    const QSignalBlocker quiet(autoAccept_);
    autoAccept_->setText(ui::mnemonicSafe(l10n.autoAcceptTrusted()));
    // Qt has already flipped the box when the user clicks it. Setting it from the state puts it
    // back if the controller did not take the change.
    autoAccept_->setChecked(state.autoAcceptTrusted);
  }
  autoAcceptSubtitle_->setText(l10n.autoAcceptTrustedSubtitle());
  {
    const QSignalBlocker quiet(autoUpdate_);
    autoUpdate_->setChecked(state.autoUpdateCheck);
  }
  trustedTitle_->setText((l10n.trustedDevices() + QStringLiteral(" (") + QString::number(state.trustedDevices.size()) +
                          QStringLiteral(")"))
                             .toUpper());
  trustedEmpty_->setText(l10n.noTrustedDevices());
  trustedEmpty_->setVisible(state.trustedDevices.empty());
  // The entries are made again only when the devices or the language change.
  const QString forgetText = l10n.t(QStringLiteral("forgetDevice"));
  // The translated button text stands for the language here. The form of std::equal with both end
  // iterators also compares the lengths, so a device added or removed counts as a change, and so
  // does a new order.
  const bool sameTrusted = forgetText == trustedForget_ &&
                           std::equal(state.trustedDevices.begin(), state.trustedDevices.end(), trustedShown_.begin(),
                                      trustedShown_.end(), [](const auto& a, const auto& b) {
                                        // Covers the id used by the button and the fields shown in
                                        // the row. A field newly shown there has to be added here
                                        // too, or its old value would stay on screen.
                                        return a.deviceId == b.deviceId && a.name == b.name && a.platform == b.platform &&
                                               a.remoteAddress == b.remoteAddress;
                                      });
  if (!sameTrusted) {
    trustedShown_ = state.trustedDevices;
    trustedForget_ = forgetText;
    clearLayout(trustedList_);
    bool first = true;
    for (const auto& device : state.trustedDevices) {
      // A divider goes before each entry except the first, so three devices get two dividers and a
      // single one gets none.
      if (!first) trustedList_->addWidget(makeDivider(nullptr));
      first = false;
      // Made without a parent; adding it to trustedList_ gives it to the card that holds the
      // layout.
      auto* row = new QWidget;
      row->setObjectName(QStringLiteral("trustedEntry"));
      auto* rl = new QHBoxLayout(row);
      rl->setContentsMargins(0, 2, 0, 2);
      rl->addWidget(ui::plainLabel(kPhone, row));
      auto* texts = new QVBoxLayout;
      QLabel* name = ui::plainLabel(device.name, row);
      name->setObjectName(QStringLiteral("trustedName"));
      QFont bold = name->font();
      bold.setBold(true);
      name->setFont(bold);
      QLabel* where = small(row);
      where->setText(device.platform + QStringLiteral(" · ") + device.remoteAddress);
      texts->addWidget(name);
      texts->addWidget(where);
      rl->addLayout(texts, 1);
      QPushButton* forget = makeButton(l10n.t(QStringLiteral("forgetDevice")), "text", row);
      forget->setObjectName(QStringLiteral("forget"));
      toneButton(forget, VxColors::danger());
      // The click comes after this call has ended, when the reference to the device may no longer
      // be valid, so the handler captures a copy of the id. The entry itself stays until a state
      // arrives without the device.
      const QString id = device.deviceId;
      QObject::connect(forget, &QPushButton::clicked, this, [this, id] { launch(controller_->revokeTrustedDevice(id)); });
      rl->addWidget(forget);
      trustedList_->addWidget(row);
    }
  }
  about_->setText(l10n.aboutAndPrivacySection().toUpper());
  privacy_->setText(ui::mnemonicSafe(kShield + QLatin1Char(' ') + l10n.privacyPolicy()));
  terms_->setText(ui::mnemonicSafe(kDoc + QLatin1Char(' ') + l10n.termsOfService()));
  summary_->setText(l10n.privacySummary());
  // The core information can be absent; then "1.0.0" stands in for the version and a dash for the
  // other values.
  const auto& core = state.coreInfo;
  info_->setText(QStringLiteral("Version: ") + (core ? core->appVersion : QStringLiteral("1.0.0")) +
                 QStringLiteral(" · Device ID: ") + (core ? core->deviceId : QStringLiteral("—")) +
                 QStringLiteral("\nVirtual Camera: ") + (core ? core->virtualCameraBackend : QStringLiteral("—")) +
                 QStringLiteral("\nAudio Sink: ") + (core ? core->audioSinkBackend : QStringLiteral("—")));
  admin_->setText(ui::mnemonicSafe(kShield + QLatin1Char(' ') + l10n.registerVirtualCamAdmin()));
  close_->setText(ui::mnemonicSafe(l10n.close()));
}

LegalDialog::LegalDialog(const ui::VxLegalDocument& document, const QString& title,
                         std::optional<ui::VxLocalizations> notice, const ui::VxLocalizations& l10n, QWidget* parent)
    : QDialog(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 18, 20, 16);
  // Compares addresses, not content, so the caller must pass the very object that privacyPolicy()
  // returns. A copy of it would get the document icon instead of the shield.
  const bool isPrivacy = &document == &ui::VxLegalDocs::privacyPolicy();
  column->addWidget(titleRow(isPrivacy ? kShield : kDoc, title, this));
  auto* view = new ui::VxLegalDocumentView(document, std::move(notice), this);
  view->setObjectName(QStringLiteral("legalView"));
  // The dialog sets no width of its own, so this fixed size of the view is what determines its
  // size when the scrim places it.
  view->setFixedSize(580, 480);
  column->addWidget(view);
  QPushButton* close = makeButton(l10n.close(), "filled", this);
  close->setObjectName(QStringLiteral("close"));
  QObject::connect(close, &QPushButton::clicked, this, &QDialog::accept);
  column->addWidget(close, 0, Qt::AlignRight);
}

// Closing works the same with or without a controller, since both handlers check for one before
// they call it.
UpdateDialog::UpdateDialog(const controller::DesktopUpdateInfo& offer, controller::DesktopStudioController* controller,
                           const ui::VxLocalizations&, QWidget* parent)
    : QDialog(parent) {
  setFixedWidth(420);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(22, 20, 22, 18);
  column->addWidget(titleRow(kDownload, QStringLiteral("Vantorelix Studio v") + offer.version, this));
  QLabel* text = ui::plainLabel(
      QStringLiteral("A newer Windows release is available (current: v1.0.0). Your download is verified against its "
                     "published SHA-256 checksum before launching."),
      this);
  text->setWordWrap(true);
  column->addWidget(text);
  QString package = QStringLiteral("Package: ") +
                    (offer.isInstaller ? QStringLiteral("Windows Setup Installer (.exe)") : QStringLiteral("Portable Windows ZIP"));
  // A size of zero or less is left out, so the line then ends with the kind of package; 84 is
  // shown as "84.0 MB".
  if (offer.sizeMb > 0) package += QStringLiteral(" · ") + QString::number(offer.sizeMb, 'f', 1) + QStringLiteral(" MB");
  QLabel* packageLabel = ui::plainLabel(package, this);
  QFont bold = packageLabel->font();
  bold.setBold(true);
  packageLabel->setFont(bold);
  column->addWidget(packageLabel);
  // Shortened for display to the first 16 and last 12 characters, 28 of the 64 hex digits in a
  // SHA-256 value. The label is therefore no source for the full checksum.
  QLabel* sha = ui::plainLabel(QStringLiteral("SHA-256: ") + offer.sha256.left(16) + QStringLiteral("…") +
                                   offer.sha256.right(12),
                               this);
  sha->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  column->addWidget(sha);
  auto* buttons = new QHBoxLayout;
  QPushButton* later = makeButton(QStringLiteral("Later"), "text", this);
  later->setObjectName(QStringLiteral("later"));
  QPushButton* download = makeButton(
      kDownload + QLatin1Char(' ') + (offer.isInstaller ? QStringLiteral("Download & Install") : QStringLiteral("Download ZIP")),
      "filled", this);
  download->setObjectName(QStringLiteral("download"));
  // QPointer turns null when the controller is destroyed, so a click after that just closes the
  // dialog. The handlers hold their own copies of it.
  QPointer<controller::DesktopStudioController> c(controller);
  QObject::connect(later, &QPushButton::clicked, this, [this, c] {
    if (c) c->dismissUpdateNotice();
    accept();
  });
  // The dialog closes before the download starts. Using c after accept() is sound because the
  // scrim deletes the dialog later, through the event loop, so this handler still exists.
  QObject::connect(download, &QPushButton::clicked, this, [this, c] {
    accept();
    if (c) launch(c->downloadAndInstallUpdate());
  });
  buttons->addStretch();
  buttons->addWidget(later);
  buttons->addWidget(download);
  column->addLayout(buttons);
}

// Collects the text of the labels at any depth, including the title inside its row. Button texts
// are not part of the result, because QPushButton is not a QLabel.
QStringList UpdateDialog::texts() const {
  QStringList out;
  for (const QLabel* label : findChildren<QLabel*>()) out << label->text();
  return out;
}

}  // namespace app::screen
