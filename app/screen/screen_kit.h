// Small building blocks the studio's views share: chips, cards, headings,
// a level bar.
#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "app/async/task.h"

namespace app::screen {

// Icon glyphs: plain symbols the stock fonts carry.
inline const QString kMicOn = QStringLiteral("●");      // ●
inline const QString kMicOff = QStringLiteral("○");     // ○
inline const QString kPin = QStringLiteral("◆");        // ◆
inline const QString kUnlink = QStringLiteral("✂");     // ✂
inline const QString kCamera = QStringLiteral("▣");     // ▣
inline const QString kPhone = QStringLiteral("▯");      // ▯
inline const QString kRefresh = QStringLiteral("↻");    // ↻
inline const QString kSwap = QStringLiteral("⇄");       // ⇄
inline const QString kShield = QStringLiteral("☖");     // ☖ (the stock fonts lack ⛨)
inline const QString kGear = QStringLiteral("⚙");       // ⚙
inline const QString kDownload = QStringLiteral("⬇");   // ⬇
inline const QString kUsb = QStringLiteral("↯");        // ↯
inline const QString kDoc = QStringLiteral("☰");        // ☰
inline const QString kNoCamera = QStringLiteral("⊘");   // ⊘
inline const QString kGlobe = QStringLiteral("◎");      // ◎
inline const QString kWifi = QStringLiteral("≈");       // ≈
inline const QString kSpeed = QStringLiteral("▶");      // ▶
inline const QString kTimer = QStringLiteral("◷");      // ◷
// Every icon glyph above, for the check that a font draws each.
inline const QStringList& allIcons() {
  static const QStringList icons = {kMicOn, kMicOff, kPin,  kUnlink, kCamera, kPhone,    kRefresh, kSwap, kShield,
                                    kGear,  kDownload, kUsb, kDoc,   kNoCamera, kGlobe, kWifi,    kSpeed, kTimer};
  return icons;
}

// Lets an action run to its end by itself; its outcome shows in the state.
inline void launch(async::Task<void> task) { (void)task; }

// Their texts are shown as they are (see ui::mnemonicSafe), as must be
// every text set on them later.
QPushButton* makeChip(const QString& text, bool checked, QWidget* parent);
QPushButton* makeButton(const QString& text, const char* role, QWidget* parent);
QFrame* makeCard(QWidget* parent);
QFrame* makeDivider(QWidget* parent);
QLabel* makeHeading(QWidget* parent);
// A plain-text label in `color`.
void tone(QLabel* label, const QColor& color, bool bold = false);
// Sets a button's text colour (and optionally its border colour).
void toneButton(QPushButton* button, const QColor& text, const QColor* border = nullptr);
// A new style sheet re-polishes the widget and its children: only when it
// differs from the one set.
void setSheet(QWidget* widget, const QString& sheet);
// Deletes every widget and item of `layout`.
void clearLayout(QLayout* layout);
// Tooltips render rich text, so phone-provided text is escaped first.
QString plainTooltip(const QString& text);

// `value` clamped to 0..1 as a filled bar of a fixed height.
class LevelBar : public QWidget {
  Q_OBJECT

 public:
  LevelBar(int height, QWidget* parent = nullptr);
  void set(double value, const QColor& color);
  double shown() const { return value_; }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double value_ = 0;
  QColor color_;
};

}  // namespace app::screen
