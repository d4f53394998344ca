/*
 * Makes plain Qt widgets and marks them with a vxRole property or a style sheet of their own. The
 * tone functions also record the colour in vxTone, where other code can read it back without
 * parsing the sheet. Style sheets are replaced only on a real change, and clearing a layout defers
 * the deletes of its widgets, so it can run from the click handler of one of them.
 */
#include "app/screen/screen_kit.h"

#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "app/ui/theme.h"
#include "app/ui/widgets.h"

namespace app::screen {

using ui::VxColors;

// Qt flips a checkable button before it emits clicked, so the handler flips it back. setChecked
// emits toggled, not clicked, so this does not call itself again.
QPushButton* makeChip(const QString& text, bool checked, QWidget* parent) {
  auto* chip = new QPushButton(ui::mnemonicSafe(text), parent);
  chip->setProperty("vxRole", QStringLiteral("chip"));
  chip->setCheckable(true);
  chip->setChecked(checked);
  // May grow to the height of its row's tallest chip.
  chip->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
  // The state decides what is selected: a click asks, the next state shows.
  QObject::connect(chip, &QPushButton::clicked, chip, [chip] { chip->setChecked(!chip->isChecked()); });
  return chip;
}

QPushButton* makeButton(const QString& text, const char* role, QWidget* parent) {
  auto* button = new QPushButton(ui::mnemonicSafe(text), parent);
  button->setProperty("vxRole", QLatin1String(role));
  return button;
}

QFrame* makeCard(QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setProperty("vxRole", QStringLiteral("card"));
  return card;
}

QFrame* makeDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("vxRole", QStringLiteral("divider"));
  line->setFixedHeight(1);
  return line;
}

QLabel* makeHeading(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  QFont f = label->font();
  f.setBold(true);
  label->setFont(f);
  label->setWordWrap(true);
  return label;
}

// On the first call vxTone is unset and reads as an invalid colour, so the sheet is set.
void tone(QLabel* label, const QColor& color, bool bold) {
  label->setTextFormat(Qt::PlainText);
  // A new style sheet re-polishes the widget: only when the colour changes.
  if (label->property("vxTone").value<QColor>() == color && label->property("vxBold").toBool() == bold) return;
  label->setProperty("vxBold", bold);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;%2")
                           .arg(color.name(), bold ? QStringLiteral(" font-weight: bold;") : QString()));
  label->setProperty("vxTone", color);
}

// The sheet is built whole each time: a call without a border drops one set earlier.
void toneButton(QPushButton* button, const QColor& text, const QColor* border) {
  QString sheet = QStringLiteral("color: %1;").arg(text.name());
  if (border) sheet += QStringLiteral(" border: 1px solid %1; border-radius: 8px; padding: 4px 10px;").arg(border->name());
  setSheet(button, sheet);
  button->setProperty("vxTone", text);
}

void setSheet(QWidget* widget, const QString& sheet) {
  if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// takeAt hands over the item, so it is deleted here; an inner layout is its own item and is
// emptied before that delete.
void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Later: the widget may be the one whose click led here.
      w->hide();
      // Without a parent it is out of findChild's reach at once, before the delete runs.
      w->setParent(nullptr);
      w->deleteLater();
    }
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

QString plainTooltip(const QString& text) { return text.toHtmlEscaped(); }

LevelBar::LevelBar(int height, QWidget* parent) : QWidget(parent) {
  setFixedHeight(height);
  setMinimumWidth(40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void LevelBar::set(double value, const QColor& color) {
  const double clamped = std::clamp(value, 0.0, 1.0);
  if (clamped == value_ && color == color_) return;
  value_ = clamped;
  color_ = color;
  update();
}

void LevelBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double r = height() / 2.0;
  QPainterPath track;
  track.addRoundedRect(rect(), r, r);
  p.fillPath(track, VxColors::surface());
  QPainterPath fill;
  // A value of 0.4 in a bar 200 wide fills 80 pixels.
  fill.addRoundedRect(QRectF(0, 0, width() * value_, height()), r, r);
  p.fillPath(fill, color_);
}

}  // namespace app::screen
