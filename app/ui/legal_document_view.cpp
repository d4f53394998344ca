/*
 * Builds the whole page once, in the constructor, as a column of labels inside a scroll area: date
 * and version, address, the optional notice, the summary card, then the sections. The view keeps
 * no reference to the document or the localisation; texts() reads the labels back.
 */
#include "app/ui/legal_document_view.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "app/ui/widgets.h"

namespace app::ui {

namespace {

QLabel* selectable(const QString& text, QWidget* parent) {
  QLabel* label = plainLabel(text, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

}  // namespace

VxLegalDocumentView::VxLegalDocumentView(const VxLegalDocument& doc, std::optional<VxLocalizations> l10n,
                                         QWidget* parent)
    : QScrollArea(parent) {
  // Lets the page follow the viewport's width, so that long wrapped texts break into lines as the
  // window narrows.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  QLabel* meta = plainLabel(QStringLiteral("Effective ") + doc.effectiveDate + QStringLiteral(" · Version ") + doc.version, page);
  meta->setProperty("vxRole", QStringLiteral("muted"));
  QFont small = meta->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  meta->setFont(small);
  column->addWidget(meta);
  column->addWidget(selectable(doc.canonicalUrl, page));
  // An absent `l10n` ends the test before it is dereferenced.
  if (l10n && l10n->languageCode() != QLatin1String("en")) {
    QLabel* notice = selectable(l10n->legalEnglishNotice() + QLatin1Char(' ') + doc.canonicalUrl, page);
    QFont italic = notice->font();
    italic.setItalic(true);
    notice->setFont(italic);
    notice->setObjectName(QStringLiteral("englishNotice"));
    column->addWidget(notice);
  }
  auto* box = new QFrame(page);
  box->setProperty("vxRole", QStringLiteral("card"));
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->addWidget(selectable(doc.summary, box));
  column->addWidget(box);
  for (const VxLegalSection& section : doc.sections) {
    QLabel* heading = plainLabel(section.heading, page);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setWordWrap(true);
    column->addWidget(heading);
    column->addWidget(selectable(section.body, page));
  }
  // Takes up the spare height of a short document, which would otherwise be spread between the
  // labels.
  column->addStretch();
  // Comes last because QScrollArea needs the page's layout in place first; the area owns the page
  // from here.
  setWidget(page);
}

QStringList VxLegalDocumentView::texts() const {
  QStringList out;
  // The search goes depth first in child order, so the result is top to bottom only while the
  // constructor creates widgets in display order. The summary sits inside the card, yet comes
  // before the sections because the card is created before them.
  for (const QLabel* label : widget()->findChildren<QLabel*>()) out << label->text();
  return out;
}

}  // namespace app::ui
