// The four small display pieces of the studio. Each is built from its fields
// alone and keeps no state: the owner rebuilds it (or calls its setter) with
// every new studio state. Every text they show is plain text, never markup.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <vector>

namespace app::ui {

// A label that never renders markup, whatever its text holds.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);

// Buttons, tabs, check boxes and actions read '&' as the mark of a keyboard
// mnemonic. Every text they show (phone names, translations, fixed texts)
// goes through this, so that each '&' shows as itself and none makes a
// shortcut.
QString mnemonicSafe(const QString& text);

// Lays its children out left to right, wrapping onto further lines.
class FlowLayout;
QWidget* flowContainer(QWidget* parent = nullptr);
// The property (true) that marks a widget laid out as a wrapping row.
inline constexpr const char* kFlowRowProperty = "vxFlowRow";

class LensSelectorBar : public QWidget {
  Q_OBJECT

 public:
  explicit LensSelectorBar(QWidget* parent = nullptr);
  // Shows the chips (made again only when the lenses change); a chip is
  // checked when its text equals `selectedLens`.
  void set(const QStringList& lenses, const QString& selectedLens);
  // Called with a chip's text on every click, selected or not.
  std::function<void(const QString&)> onSelected;
  std::vector<QPushButton*> chips() const { return chips_; }

 private:
  std::vector<QPushButton*> chips_;
};

// Its heading and button texts are fixed, in every language.
class PrivacyShutterOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit PrivacyShutterOverlay(QWidget* parent = nullptr);
  void setMessage(const QString& message);
  std::function<void()> onResume;
  QPushButton* resumeButton() const { return resume_; }
  QLabel* messageLabel() const { return message_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* heading_;
  QLabel* message_;
  QPushButton* resume_;
};

class LiveStatusPill : public QFrame {
  Q_OBJECT

 public:
  explicit LiveStatusPill(QWidget* parent = nullptr);
  void set(const QString& label, bool isLive);
  QString label() const;
  bool isLive() const { return live_; }
  // The colour the pill is drawn in: success when live, warning otherwise.
  QColor toneColor() const;

 private:
  QLabel* dot_;
  QLabel* label_;
  bool live_ = false;
};

class TelemetryChip : public QFrame {
  Q_OBJECT

 public:
  TelemetryChip(const QString& icon, QWidget* parent = nullptr);
  void set(const QString& label, const QString& value);
  // What the chip reads, "label: value".
  QString text() const;

 private:
  QLabel* icon_;
  QLabel* label_;
  QLabel* value_;
};

}  // namespace app::ui
