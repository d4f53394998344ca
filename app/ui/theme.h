// The studio's one dark look: the palette by role that every view names,
// and the theme the app root installs (Fusion style, a QPalette and one
// style sheet keyed on the widgets' object names and properties).
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;

namespace app::ui {

struct VxColors {
  static QColor accent() { return QColor(0x38, 0xBD, 0xF8); }
  static QColor success() { return QColor(0x10, 0xB9, 0x81); }
  static QColor warning() { return QColor(0xF5, 0x9E, 0x0B); }
  static QColor danger() { return QColor(0xEF, 0x44, 0x44); }
  static QColor secondary() { return QColor(0xA7, 0x8B, 0xFA); }
  static QColor text() { return QColor(0xF3, 0xF6, 0xFC); }
  static QColor muted() { return QColor(0x9A, 0xA7, 0xBD); }
  static QColor border() { return QColor(0x28, 0x32, 0x44); }
  static QColor raisedSurface() { return QColor(0x1C, 0x23, 0x31); }
  static QColor surface() { return QColor(0x14, 0x19, 0x23); }
  static QColor window() { return QColor(0x0B, 0x0E, 0x14); }
  static QColor previewPlaceholder() { return QColor(0x0E, 0x14, 0x20); }
  static QColor onPrimary() { return QColor(0x04, 0x13, 0x1C); }
};

// `color` at `opacity` (0..1) as a style-sheet rgba() text.
QString rgba(const QColor& color, double opacity = 1.0);

struct VxThemeData {
  QPalette palette;
  QString styleSheet;
};

class VxTheme {
 public:
  static VxThemeData dark();
  // Fusion style, the palette and the style sheet on the whole application.
  static void install(QApplication& app);
};

}  // namespace app::ui
