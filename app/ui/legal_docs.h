// The privacy policy and terms of service compiled into the studio (a Qt
// resource), parsed once on first use and shared read-only afterwards.
#pragma once

#include <QJsonObject>
#include <QString>
#include <vector>

#include "core/common/expected.h"

namespace app::ui {

struct VxLegalSection {
  QString heading;
  QString body;
};

struct VxLegalDocument {
  QString effectiveDate;
  QString version;
  QString canonicalUrl;
  QString summary;
  std::vector<VxLegalSection> sections;
};

// One document object; the error names the member that is missing or of
// another type.
core::Expected<VxLegalDocument, QString> parseLegalDocument(const QJsonObject& object);

class VxLegalDocs {
 public:
  static const VxLegalDocument& privacyPolicy();
  static const VxLegalDocument& termsOfService();
  // How often the embedded text was decoded (once per process).
  static int decodeCount();
};

}  // namespace app::ui
