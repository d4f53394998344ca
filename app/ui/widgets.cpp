/*
 * Builds the studio's small display pieces from Qt labels, buttons and layouts and pushes new
 * state into them through setters. The labels come from plainLabel and the button texts pass
 * through mnemonicSafe, so neither markup nor '&' in a text is interpreted. One wrapping layout
 * serves both flowContainer and the lens bar. Clicks go out through std::function members that may
 * be unset, and the owner answers by calling a setter again. Children belong to their Qt parent;
 * only the lens bar also deletes some itself, when its lenses change.
 */
#include "app/ui/widgets.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/theme.h"

namespace app::ui {

// The format is set before the text, so Qt's automatic detection never judges the text and
// "<b>x</b>" shows its tags.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// "R&D" becomes "R&&D", which a button draws as "R&D". Apply it once only: a second pass gives
// four '&', and two of them show.
QString mnemonicSafe(const QString& text) {
  QString out = text;
  return out.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// A minimal wrapping row layout: items keep their size hints and move to the
// next line when the width runs out.
class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
  // The layout owns its items but not the widgets in them, which stay with their Qt parent.
  // takeAt(0) returns null on an empty list and so ends the loop.
  ~FlowLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }
  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return int(items_.size()); }
  // value() gives null for an index out of range, which is how Qt's own loops over a layout find
  // the end.
  QLayoutItem* itemAt(int i) const override { return items_.value(i); }
  QLayoutItem* takeAt(int i) override { return i >= 0 && i < items_.size() ? items_.takeAt(i) : nullptr; }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A dry run of the same placement that setGeometry applies, so the height promised for a width
  // is the height used at that width.
  int heightForWidth(int width) const override { return place(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    place(rect, true);
  }
  QSize sizeHint() const override { return minimumSize(); }
  // The widest and the tallest single item: the row may shrink until each item has a line of its
  // own. The height of several lines comes from heightForWidth, not from here.
  QSize minimumSize() const override {
    QSize size;
    for (QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    return size;
  }

 private:
  // Items of one line share its height, so chips whose texts fall back to
  // a taller font (CJK) still line up with the others.
  int place(const QRect& rect, bool apply) const {
    // Fills lines greedily and returns the height used. In a width of 100 with three items of 40
    // by 20, the first sits at x 0 and the second at 46; the third would start at 92 and end at
    // 132, so it goes to x 0, y 26, and the result is 46.
    const int gap = 6;
    int x = rect.x(), y = rect.y(), line = 0;
    // Positions wait here until the line is full, because the shared height is the tallest hint
    // and is known only then.
    std::vector<std::pair<QLayoutItem*, QPoint>> row;
    auto finishLine = [&] {
      if (apply)
        for (const auto& [item, at] : row) item->setGeometry(QRect(at, QSize(item->sizeHint().width(), line)));
      row.clear();
    };
    for (QLayoutItem* item : items_) {
      // A hidden widget takes neither room nor gap. isHidden() is used rather than !isVisible(),
      // which would also skip children of a parent not shown yet.
      if (item->widget() && item->widget()->isHidden()) continue;
      const QSize hint = item->sizeHint();
      // The first test keeps an item wider than the whole row at the start of its line instead of
      // leaving an empty line above it. QRect::right() is x + width - 1, hence the + 1.
      if (x > rect.x() && x + hint.width() > rect.right() + 1) {
        finishLine();
        x = rect.x();
        y += line + gap;
        line = 0;
      }
      row.emplace_back(item, QPoint(x, y));
      x += hint.width() + gap;
      line = std::max(line, hint.height());
    }
    // The last line has no later item to close it.
    finishLine();
    return y + line - rect.y();
  }
  QList<QLayoutItem*> items_;
};

QWidget* flowContainer(QWidget* parent) {
  auto* w = new QWidget(parent);
  // A layout built with a widget as parent installs itself there and is deleted with it.
  new FlowLayout(w);
  w->setProperty(kFlowRowProperty, true);
  return w;
}

LensSelectorBar::LensSelectorBar(QWidget* parent) : QWidget(parent) {
  new FlowLayout(this);
  setProperty(kFlowRowProperty, true);
}

void LensSelectorBar::set(const QStringList& lenses, const QString& selectedLens) {
  // The chips are made again only when the lenses change.
  bool same = int(chips_.size()) == lenses.size();
  // Chips hold escaped text, so the names are escaped before comparing. Order counts: the same
  // lenses in another order rebuild the chips.
  for (std::size_t i = 0; same && i < chips_.size(); ++i) same = chips_[i]->text() == mnemonicSafe(lenses[int(i)]);
  if (!same) {
    for (QPushButton* chip : chips_) delete chip;
    chips_.clear();
    for (const QString& lens : lenses) {
      auto* chip = new QPushButton(mnemonicSafe(lens), this);
      chip->setProperty("vxRole", QStringLiteral("chip"));
      chip->setCheckable(true);
      chip->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);  // the row's height
      // The owner's callback decides; the chip shows the state it is given.
      QObject::connect(chip, &QPushButton::clicked, chip, [this, chip, lens] {
        // Qt has already flipped a checkable button when clicked arrives; flipping it back leaves
        // the check mark to set().
        chip->setChecked(!chip->isChecked());
        // The captured name is passed on, since the chip's own text has every '&' doubled.
        if (onSelected) onSelected(lens);
      });
      layout()->addWidget(chip);
      chips_.push_back(chip);
    }
  }
  static const QString selectedSheet = QStringLiteral("background: %1;").arg(rgba(VxColors::accent(), 0.22));
  for (std::size_t i = 0; i < chips_.size(); ++i) {
    QPushButton* chip = chips_[i];
    // Chips and lenses have equal length and order by now, so one index serves both. If no name
    // matches, no chip is checked.
    const bool on = lenses[int(i)] == selectedLens;
    chip->setChecked(on);
    // A new style sheet re-polishes the chip: only when its selection changes.
    const QString& sheet = on ? selectedSheet : QString();
    if (chip->styleSheet() != sheet) chip->setStyleSheet(sheet);
  }
}

PrivacyShutterOverlay::PrivacyShutterOverlay(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->addStretch();
  auto* badge = plainLabel(QString(), this);
  // 88 wide with a radius of 44 makes the badge a circle.
  badge->setFixedSize(88, 88);
  badge->setAlignment(Qt::AlignCenter);
  badge->setPixmap(style()->standardIcon(QStyle::SP_DialogCancelButton).pixmap(44, 44));
  badge->setStyleSheet(QStringLiteral("background: %1; border: 2px solid %2; border-radius: 44px;")
                           .arg(rgba(VxColors::danger(), 0.14), rgba(VxColors::danger(), 0.5)));
  column->addWidget(badge, 0, Qt::AlignHCenter);
  heading_ = plainLabel(QStringLiteral("Privacy Shutter Active"), this);
  QFont big = heading_->font();
  big.setPointSizeF(big.pointSizeF() * 1.6);
  big.setBold(true);
  heading_->setFont(big);
  heading_->setAlignment(Qt::AlignCenter);
  column->addWidget(heading_);
  message_ = plainLabel(QString(), this);
  message_->setProperty("vxRole", QStringLiteral("muted"));
  message_->setAlignment(Qt::AlignCenter);
  message_->setWordWrap(true);
  column->addWidget(message_);
  resume_ = new QPushButton(mnemonicSafe(QStringLiteral("Resume Camera")), this);
  resume_->setProperty("vxRole", QStringLiteral("filled"));
  resume_->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  // onResume is looked up at the click, so the owner can set it after construction.
  QObject::connect(resume_, &QPushButton::clicked, this, [this] {
    if (onResume) onResume();
  });
  column->addWidget(resume_, 0, Qt::AlignHCenter);
  column->addStretch();
}

void PrivacyShutterOverlay::setMessage(const QString& message) { message_->setText(message); }

// Lays the window colour at 94% opacity over what is behind; the children are drawn on top
// afterwards.
void PrivacyShutterOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QColor base = VxColors::window();
  base.setAlphaF(0.94f);
  painter.fillRect(rect(), base);
}

LiveStatusPill::LiveStatusPill(QWidget* parent) : QFrame(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 3, 12, 3);
  row->setSpacing(6);
  dot_ = plainLabel(QString(), this);
  dot_->setFixedSize(8, 8);
  label_ = plainLabel(QString(), this);
  QFont f = label_->font();
  f.setWeight(QFont::DemiBold);
  label_->setFont(f);
  row->addWidget(dot_);
  row->addWidget(label_);
  set(QString(), false);
}

QColor LiveStatusPill::toneColor() const { return live_ ? VxColors::success() : VxColors::warning(); }

void LiveStatusPill::set(const QString& label, bool isLive) {
  label_->setText(label);
  // live_ starts as false, so the constructor's first call would stop here without the style sheet
  // test. Later calls that change only the text skip the restyling.
  if (isLive == live_ && !styleSheet().isEmpty()) return;
  live_ = isLive;
  const QColor c = toneColor();
  setStyleSheet(QStringLiteral("LiveStatusPill, QFrame#pill { background: %1; border: 1px solid %2; border-radius: 11px; }")
                    .arg(rgba(c, 0.14), rgba(c, 0.45)));
  // Lets the QFrame#pill selector match. The two labels inside are QFrames as well but lack this
  // name, so the pill's border does not reach them.
  setObjectName(QStringLiteral("pill"));
  dot_->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px; border: none;").arg(c.name()));
  label_->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(VxColors::text().name()));
}

QString LiveStatusPill::label() const { return label_->text(); }

TelemetryChip::TelemetryChip(const QString& icon, QWidget* parent) : QFrame(parent) {
  setProperty("vxRole", QStringLiteral("telemetry"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 4, 10, 4);
  row->setSpacing(4);
  icon_ = plainLabel(icon, this);
  icon_->setStyleSheet(QStringLiteral("color: %1; border: none;").arg(VxColors::accent().name()));
  label_ = plainLabel(QString(), this);
  label_->setStyleSheet(QStringLiteral("color: %1; border: none;").arg(VxColors::muted().name()));
  value_ = plainLabel(QString(), this);
  // Digits of equal width keep the chip from changing size while a value changes but not its
  // length.
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setBold(true);
  value_->setFont(f);
  value_->setStyleSheet(QStringLiteral("color: %1; border: none;").arg(VxColors::text().name()));
  row->addWidget(icon_);
  row->addWidget(label_);
  row->addWidget(value_);
}

// The separator is stored in the label, so text() only joins the two: "FPS" and "30" read "FPS:
// 30".
void TelemetryChip::set(const QString& label, const QString& value) {
  label_->setText(label + QStringLiteral(": "));
  value_->setText(value);
}

QString TelemetryChip::text() const { return label_->text() + value_->text(); }

}  // namespace app::ui
