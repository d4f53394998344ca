/*
 * Turns one JSON resource into two documents on demand: an accessor calls load() with a member
 * name, load() takes that member from root() and passes it to parseLegalDocument(). The parser
 * returns bad input as an error value and works on its own, while load() and root() end the
 * process, since the accessors return plain references and cannot report a failure.
 */
#include "app/ui/legal_docs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <cstdlib>
#include <fmt/format.h>

namespace app::ui {

namespace {

core::Expected<QString, QString> stringMember(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (!v.isString()) return core::unexpected(QStringLiteral("legal document: \"%1\" is not a string").arg(QLatin1String(key)));
  return v.toString();
}

// Rises inside root()'s static initialiser, so it reads 0 until a document is first asked for and
// stays at 1 once both are loaded.
int g_decodes = 0;

const QJsonObject& root() {
  static const QJsonObject object = [] {
    ++g_decodes;
    QFile file(QStringLiteral(":/vx/legal.json"));
    if (!file.open(QIODevice::ReadOnly)) {
      // Built in at compile time: missing means a broken build.
      fmt::print(stderr, "legal documents: the embedded resource is missing\n");
      std::abort();
    }
    // Malformed JSON gives an empty object rather than an abort here; load() then stops on the
    // missing "sections".
    return QJsonDocument::fromJson(file.readAll()).object();
  }();
  return object;
}

VxLegalDocument load(const char* member) {
  auto doc = parseLegalDocument(root().value(QLatin1String(member)).toObject());
  if (!doc) {
    fmt::print(stderr, "{}\n", doc.error().toStdString());
    std::abort();
  }
  return std::move(*doc);
}

}  // namespace

core::Expected<VxLegalDocument, QString> parseLegalDocument(const QJsonObject& o) {
  const QJsonValue sections = o.value(QLatin1String("sections"));
  if (!sections.isArray()) return core::unexpected(QStringLiteral("legal document: \"sections\" is not an array"));
  VxLegalDocument doc;
  for (const QJsonValue& s : sections.toArray()) {
    if (!s.isObject()) return core::unexpected(QStringLiteral("legal document: a section is not an object"));
    auto heading = stringMember(s.toObject(), "heading");
    if (!heading) return core::unexpected(heading.error());
    auto body = stringMember(s.toObject(), "body");
    if (!body) return core::unexpected(body.error());
    doc.sections.push_back({*heading, *body});
  }
  // "title" is required like the rest, though its text is not kept. An absent member reads as
  // undefined and is refused by stringMember(); an empty string passes.
  for (const char* key : {"title", "effectiveDate", "version", "canonicalUrl", "summary"}) {
    auto v = stringMember(o, key);
    if (!v) return core::unexpected(v.error());
    if (key == std::string_view("effectiveDate")) doc.effectiveDate = *v;
    if (key == std::string_view("version")) doc.version = *v;
    if (key == std::string_view("canonicalUrl")) doc.canonicalUrl = *v;
    if (key == std::string_view("summary")) doc.summary = *v;
  }
  return doc;
}

const VxLegalDocument& VxLegalDocs::privacyPolicy() {
  static const VxLegalDocument doc = load("privacy");
  return doc;
}

const VxLegalDocument& VxLegalDocs::termsOfService() {
  static const VxLegalDocument doc = load("terms");
  return doc;
}

int VxLegalDocs::decodeCount() { return g_decodes; }

}  // namespace app::ui
