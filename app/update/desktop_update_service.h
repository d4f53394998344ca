// Finds, fetches, verifies and hands over newer releases from the maker's
// web host. Everything runs on the Qt event loop of the calling thread; the
// results arrive through the callbacks, once each, never as exceptions.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/update/desktop_update_info.h"
#include "app/update/launcher.h"
#include "app/update/update_folder.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace app::update {

// The version of this build.
inline constexpr const char* kCurrentVersion = "1.0.0";

// Whether `version` is newer than this build's (semantic-version triples;
// a part that is missing or not a number counts as 0). Never throws.
bool isNewerSemver(const QString& version);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
QString computeSha256Hex(const QByteArray& bytes);

class DesktopUpdateService {
 public:
  virtual ~DesktopUpdateService() = default;
  // Calls `done` with the newer release, or nullopt: no newer release, or
  // any failure on the way.
  virtual void checkForUpdate(std::function<void(std::optional<DesktopUpdateInfo>)> done) = 0;
  // Downloads, verifies and hands over the package; `done` gets the text to
  // show.
  virtual void downloadAndLaunchUpdate(const DesktopUpdateInfo& info,
                                       std::function<void(QString)> done) = 0;
};

struct UpdateServiceConfig {
  QString host = QStringLiteral(VX_MAKER_WEB_HOST);  // the maker's web host
  int port = 443;                                    // its HTTPS port
  QList<QSslCertificate> extraCaCertificates;        // trusted beside the system's (tests)
  int manifestIdleMs = 5000;       // no byte of the manifest exchange for this long ends it
  int manifestDeadlineMs = 15000;  // the whole manifest exchange
  int downloadIdleMs = 15000;      // no byte of the package for this long ends it
  std::filesystem::path downloadFolder;  // empty: default_update_folder()
  int maxRedirects = 3;
};

class HttpDesktopUpdateService : public QObject, public DesktopUpdateService {
 public:
  // `launcher` is borrowed; null uses the system's.
  explicit HttpDesktopUpdateService(UpdateServiceConfig config = {}, Launcher* launcher = nullptr,
                                    QObject* parent = nullptr);
  ~HttpDesktopUpdateService() override;

  void checkForUpdate(std::function<void(std::optional<DesktopUpdateInfo>)> done) override;
  void downloadAndLaunchUpdate(const DesktopUpdateInfo& info,
                               std::function<void(QString)> done) override;

  // Whether `url` is https on the maker's host and port, with no user part.
  bool isTrustedUrl(const QUrl& url) const;
  QUrl manifestUrl() const;

 private:
  struct Fetch;
  // Takes one piece of a body; returns the error's text, empty on success.
  using Sink = std::function<QString(const QByteArray&)>;
  // Fetches `url` (redirects only to trusted URLs), at most `limit` bytes,
  // into the Fetch's body, or piece by piece into `sink` when it is set.
  void fetch(const QUrl& url, qint64 limit, int idle_ms, int deadline_ms, bool no_store,
             Sink sink, std::function<void(std::shared_ptr<Fetch>)> done);
  std::optional<DesktopUpdateInfo> parseManifest(const QByteArray& body) const;
  // Saves the verified `file` under the URL's name, checks it once more
  // and hands it over; returns the text to show.
  QString saveAndHandOver(const DesktopUpdateInfo& info, PartFile file) const;

  UpdateServiceConfig config_;
  Launcher* launcher_;
  std::unique_ptr<Launcher> own_launcher_;
  QNetworkAccessManager* nam_;
};

}  // namespace app::update
