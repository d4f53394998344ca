// A read-only, scrolling view of one legal document. The notice that the
// English text is the official one shows only for a known non-English UI.
#pragma once

#include <QScrollArea>

#include "app/ui/l10n.h"
#include "app/ui/legal_docs.h"

namespace app::ui {

class VxLegalDocumentView : public QScrollArea {
  Q_OBJECT

 public:
  // `l10n` absent: no locale is set, so no notice.
  VxLegalDocumentView(const VxLegalDocument& document, std::optional<VxLocalizations> l10n,
                      QWidget* parent = nullptr);
  // Every text shown, top to bottom (for checks and accessibility).
  QStringList texts() const;
};

}  // namespace app::ui
