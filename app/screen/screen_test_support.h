// Checks of a laid-out window for the screenshot tests: texts cut short and
// controls a user cannot reach.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QComboBox>
#include <QLabel>
#include <QScrollBar>
#include <QStringList>
#include <QTabBar>
#include <QWidget>
#include <algorithm>
#include <climits>

#include "app/ui/widgets.h"

namespace app::screen::testing {

// Single-line labels and buttons shown narrower than their text needs.
// Word-wrapped labels wrap instead; device names are cut on purpose.
inline QStringList clippedTexts(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root) || label->wordWrap() || label->text().isEmpty() ||
        label->objectName() == QLatin1String("deviceName"))
      continue;
    if (label->sizeHint().width() > label->width() + 1) out << label->text();
  }
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(root) || button->text().isEmpty()) continue;
    if (button->sizeHint().width() > button->width() + 1) out << button->text();
  }
  return out;
}

// Visible controls under `root` that lie (partly) outside what shows of
// their parents, or are squeezed below their smallest size. What sits in a
// scroll area counts as reachable when the scroll area itself is.
inline QStringList unreachableControls(QWidget* root) {
  auto name = [](QWidget* w) {
    QString text = w->objectName();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text += QLatin1Char(' ') + b->text();
    return QLatin1String(w->metaObject()->className()) + QLatin1Char(' ') + text;
  };
  QStringList out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QComboBox*>(w) ||
                         qobject_cast<QAbstractSlider*>(w) || qobject_cast<QTabBar*>(w);
    if (!control || !w->isVisibleTo(root)) continue;
    // Scroll bars and the scroll buttons of a tab bar come and go by themselves.
    if (qobject_cast<QScrollBar*>(w) || qobject_cast<QTabBar*>(w->parentWidget())) continue;
    const QSize least = w->minimumSizeHint().boundedTo(QSize(24, 16));
    if (w->width() < least.width() || w->height() < least.height()) {
      out << name(w) + QStringLiteral(" squeezed");
      continue;
    }
    QWidget* inner = w;
    QRect rect = w->rect();
    for (QWidget* p = w->parentWidget(); p && inner != root; p = p->parentWidget()) {
      rect.translate(inner->pos());
      if (auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget()); area && area->viewport() == p) {
        // Scrolled into view on demand: from here on the area stands for it.
        inner = area;
        rect = area->rect();
        p = area;
        continue;
      }
      if (!p->rect().adjusted(-1, -1, 1, 1).contains(rect)) {
        out << name(w) + QStringLiteral(" outside ") + name(p);
        break;
      }
      inner = p;
    }
  }
  return out;
}

// Rows of buttons (the kit's wrapping rows) whose visible buttons do not
// all share one line: a button pushed onto a line of its own. Buttons of
// one line may sit at different heights in it, but they overlap.
inline QStringList wrappedButtonRows(QWidget* root) {
  QStringList out;
  for (QWidget* row : root->findChildren<QWidget*>()) {
    if (!row->property(ui::kFlowRowProperty).toBool() || !row->isVisibleTo(root)) continue;
    QStringList texts;
    int lowestTop = INT_MIN, highestBottom = INT_MAX;
    bool buttons = true;
    for (QWidget* child : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!child->isVisibleTo(root)) continue;
      auto* button = qobject_cast<QAbstractButton*>(child);
      if (!button) {
        buttons = false;
        break;
      }
      texts << button->text();
      lowestTop = std::max(lowestTop, child->geometry().top());
      highestBottom = std::min(highestBottom, child->geometry().bottom());
    }
    if (buttons && lowestTop > highestBottom)
      out << QStringLiteral("%1 wraps: %2").arg(row->parentWidget()->objectName(), texts.join(QStringLiteral(", ")));
  }
  return out;
}

}  // namespace app::screen::testing
