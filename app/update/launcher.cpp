/*
 * Starts an installer as a process of its own, or shows a saved file through the file manager, and
 * returns errors as text.
 */
#include "app/update/launcher.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace app::update {

core::Expected<void, QString> SystemLauncher::startProgram(const QString& path) {
  QProcess p;
  p.setProgram(path);
  p.setArguments({});
  if (!p.startDetached()) return core::unexpected(p.errorString());
  return {};
}

core::Expected<void, QString> SystemLauncher::showInFileManager(const QString& path) {
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    auto call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // Waits at most five seconds; an error reply, a timeout or a missing session bus all lead to
    // xdg-open below.
    const auto reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return {};
  }
  // Gets the folder, because xdg-open on the file itself would open the archive.
  if (!QProcess::startDetached(QStringLiteral("xdg-open"), {QFileInfo(path).absolutePath()})) {
    return core::unexpected(QStringLiteral("no file manager could be started"));
  }
  return {};
}

}  // namespace app::update
