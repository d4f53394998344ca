/*
 * Derives the application's look from VxColors in two forms: a QPalette for what the Fusion style
 * draws itself, and a style sheet for widgets that carry a `vxRole` property. dark() builds both
 * without touching the application, so the result can be examined alone, and install() applies
 * them. A widget opts into a look by setting its role, and a role with no rule here gets just the
 * general ones.
 */
#include "app/ui/theme.h"

#include <QApplication>
#include <QStyleFactory>

namespace app::ui {

// Adding 0.5 rounds the alpha to the nearest whole step: 0.20 gives 51, and 0.22 gives 56.1, so
// 56. The opacity is not clamped, so the caller keeps it within 0 to 1.
QString rgba(const QColor& c, double opacity) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(c.red())
      .arg(c.green())
      .arg(c.blue())
      .arg(int(opacity * 255 + 0.5));
}

namespace {

// Drops the alpha channel; translucent colours go through rgba() instead.
QString hex(const QColor& c) { return c.name(QColor::HexRgb); }

QString styleSheet() {
  const QString text = hex(VxColors::text()), muted = hex(VxColors::muted()),
                border = hex(VxColors::border()), raised = hex(VxColors::raisedSurface()),
                surface = hex(VxColors::surface()), window = hex(VxColors::window()),
                accent = hex(VxColors::accent());
  QString s;
  s += QStringLiteral("QWidget { color: %1; }\n").arg(text);
  s += QStringLiteral("QMainWindow, QDialog { background: %1; }\n").arg(window);
  // Cards: surface, radius 14, one-pixel border, no shadow.
  s += QStringLiteral("QFrame[vxRole=\"card\"] { background: %1; border: 1px solid %2; border-radius: 14px; }\n")
           .arg(surface, border);
  // Equal minimum and maximum fix the line at one pixel whatever room the layout offers; the
  // vertical divider does the same with its width.
  s += QStringLiteral("QFrame[vxRole=\"divider\"] { background: %1; border: none; max-height: 1px; min-height: 1px; }\n")
           .arg(border);
  s += QStringLiteral("QFrame[vxRole=\"vdivider\"] { background: %1; border: none; max-width: 1px; min-width: 1px; }\n")
           .arg(border);
  s += QStringLiteral("QFrame[vxRole=\"header\"] { background: %1; border: none; border-bottom: 1px solid %2; }\n")
           .arg(surface, border);
  // Chips: raised surface, accent at 20 % when selected, 12 pt medium labels.
  s += QStringLiteral(
           "QPushButton[vxRole=\"chip\"] { background: %1; border: 1px solid %2; border-radius: 8px; "
           "padding: 4px 10px; font-size: 12pt; font-weight: 500; color: %3; }\n")
           .arg(raised, border, text);
  // Overrides just the fill and the border colour, so a chip keeps its size and padding when it is
  // selected.
  s += QStringLiteral("QPushButton[vxRole=\"chip\"]:checked { background: %1; border-color: %2; }\n")
           .arg(rgba(VxColors::accent(), 0.20), accent);
  // Lens buttons have a rule for the checked state alone; unchecked ones keep the Fusion look.
  s += QStringLiteral("QPushButton[vxRole=\"lens\"]:checked { background: %1; }\n")
           .arg(rgba(VxColors::accent(), 0.22));
  s += QStringLiteral("QPushButton[vxRole=\"filled\"] { background: %1; color: %2; border: none; border-radius: 8px; padding: 6px 14px; font-weight: 600; }\n")
           .arg(accent, hex(VxColors::onPrimary()));
  s += QStringLiteral("QPushButton[vxRole=\"outlined\"] { background: transparent; border: 1px solid %1; border-radius: 8px; padding: 6px 14px; }\n")
           .arg(border);
  s += QStringLiteral("QPushButton[vxRole=\"text\"] { background: transparent; border: none; padding: 6px 10px; }\n");
  s += QStringLiteral("QLabel[vxRole=\"muted\"] { color: %1; }\n").arg(muted);
  s += QStringLiteral("QFrame[vxRole=\"telemetry\"] { background: %1; border: 1px solid %2; border-radius: 8px; }\n")
           .arg(raised, border);
  s += QStringLiteral("QTabWidget::pane { border: none; }\n");
  return s;
}

}  // namespace

VxThemeData VxTheme::dark() {
  QPalette p;
  p.setColor(QPalette::Window, VxColors::window());
  p.setColor(QPalette::WindowText, VxColors::text());
  p.setColor(QPalette::Base, VxColors::surface());
  p.setColor(QPalette::AlternateBase, VxColors::raisedSurface());
  p.setColor(QPalette::Text, VxColors::text());
  p.setColor(QPalette::PlaceholderText, VxColors::muted());
  p.setColor(QPalette::Button, VxColors::raisedSurface());
  p.setColor(QPalette::ButtonText, VxColors::text());
  p.setColor(QPalette::Highlight, VxColors::accent());
  p.setColor(QPalette::HighlightedText, VxColors::onPrimary());
  p.setColor(QPalette::Link, VxColors::accent());
  p.setColor(QPalette::ToolTipBase, VxColors::raisedSurface());
  p.setColor(QPalette::ToolTipText, VxColors::text());
  p.setColor(QPalette::Mid, VxColors::border());
  p.setColor(QPalette::Dark, VxColors::window());
  p.setColor(QPalette::BrightText, VxColors::danger());
  // setColor() without a group writes the active, inactive and disabled colours alike, so these
  // three must follow the general calls above or they would be overwritten.
  p.setColor(QPalette::Disabled, QPalette::Text, VxColors::muted());
  p.setColor(QPalette::Disabled, QPalette::ButtonText, VxColors::muted());
  p.setColor(QPalette::Disabled, QPalette::WindowText, VxColors::muted());
  return {p, styleSheet()};
}

// The style goes first because switching it can bring back default colours, which would undo a
// palette set earlier. QApplication takes ownership of the style object.
void VxTheme::install(QApplication& app) {
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  const VxThemeData theme = dark();
  app.setPalette(theme.palette);
  app.setStyleSheet(theme.styleSheet);
}

}  // namespace app::ui
