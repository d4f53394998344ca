/*
 * Keeps the choice about update checks at start-up in a small JSON file, reading a missing,
 * unreadable or malformed one as true and replacing the whole file on save.
 */
#include "app/update/desktop_update_prefs.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QString>

#include "core/common/paths.h"

namespace app::update {

std::optional<std::filesystem::path> FileDesktopUpdatePrefs::filePath() {
  auto dir = core::local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "update_prefs.json";
}

bool FileDesktopUpdatePrefs::loadAutoCheck() {
  const auto path = filePath();
  if (!path) return true;
  QFile f(QString::fromStdString(path->string()));
  if (!f.open(QIODevice::ReadOnly)) return true;
  // The file is ours and tiny; a larger one is not ours to parse.
  const QByteArray text = f.read(4096);
  QJsonParseError err{};
  const auto doc = QJsonDocument::fromJson(text, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return true;
  const auto v = doc.object().value(QLatin1String("autoCheck"));
  // Only a real JSON boolean counts: {"autoCheck":0} still reads as true.
  return v.isBool() ? v.toBool() : true;
}

void FileDesktopUpdatePrefs::saveAutoCheck(bool enabled) {
  const auto path = filePath();
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  // QSaveFile writes to a temporary file and commit() renames it into place, so a save cut short
  // leaves the old choice intact.
  QSaveFile f(QString::fromStdString(path->string()));
  if (!f.open(QIODevice::WriteOnly)) return;
  f.write(enabled ? "{\"autoCheck\":true}" : "{\"autoCheck\":false}");
  f.commit();
}

}  // namespace app::update
