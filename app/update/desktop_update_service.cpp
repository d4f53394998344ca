/*
 * Asks the configured host over https for a release manifest, then downloads, checks and opens the
 * package it names. Both requests run through fetch, which vets redirects, caps the size and
 * answers through one callback with a Fetch. parseManifest yields an update only when it is newer
 * and complete. downloadAndLaunchUpdate streams the package into a PartFile and compares its
 * SHA-256, and saveAndHandOver then names the file, hashes it again and starts or shows it.
 * Failures come back as an empty optional from the check and as a line of text from the download.
 */
#include "app/update/desktop_update_service.h"

#include <nettle/sha2.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QStringList>
#include <QTimer>

#include "app/update/update_folder.h"

namespace app::update {

namespace {

// Byte counts: 16 KiB for the manifest and 100 MiB for the package. A body of exactly the limit
// still passes.
constexpr qint64 kManifestLimit = 16'384;
constexpr qint64 kDownloadLimit = 104'857'600;
// What a reply may hold before its bytes are taken; Qt stops reading the
// socket meanwhile, so a slow disk does not pile the package up in memory.
constexpr qint64 kReplyBuffer = 1 << 20;
// These two stand in when the URL has no path or its file name fails is_plain_file_name.
const char* const kDefaultInstallerName = "VantorelixStudio-Setup-x64.exe";
const char* const kDefaultZipName = "VantorelixStudio-Windows-x64.zip";

// The leading three numbers of a version, most significant first; parts that are absent stay 0.
struct Triple {
  qulonglong v[3] = {0, 0, 0};
};

// Cuts the text at the first '-' and then at '+', so "1.4.2-beta+7" gives 1, 4, 2 and "2" gives 2,
// 0, 0. A fourth part is ignored, and "v1.2" gives 0, 2, 0 because "v1" is no number.
Triple version_triple(const QString& text) {
  QString t = text.trimmed();
  t = t.section(QLatin1Char('-'), 0, 0);
  t = t.section(QLatin1Char('+'), 0, 0);
  const QStringList parts = t.split(QLatin1Char('.'));
  Triple out;
  for (int i = 0; i < 3 && i < parts.size(); ++i) {
    bool ok = false;
    const qulonglong n = parts[i].toULongLong(&ok);
    // A number too large to read counts as 0, like any other non-number.
    out.v[i] = ok ? n : 0;
  }
  return out;
}

// A string field: the text, "" when absent or null, nullopt for another type.
std::optional<QString> string_field(const QJsonObject& o, const char* key) {
  const auto v = o.value(QLatin1String(key));
  if (v.isUndefined() || v.isNull()) return QString();
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

// Accepts only a name that means a single entry in a folder. Percent-decoding can bring a
// separator into a URL's last segment, as "a%2Fb" turns into "a/b"; the colon is out because
// Windows reads it as a drive or stream mark.
bool is_plain_file_name(const QString& name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  for (const QChar c : name) {
    if (c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char(':')) return false;
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  }
  return true;
}

}  // namespace

// The first part that differs decides, compared as numbers: 1.10.0 is above 1.9.9. Equal triples
// are not newer, and since suffixes are cut, 2.0.0-rc1 counts as equal to 2.0.0.
bool isNewerSemver(const QString& version) {
  const Triple a = version_triple(version), b = version_triple(QString::fromLatin1(kCurrentVersion));
  for (int i = 0; i < 3; ++i) {
    if (a.v[i] != b.v[i]) return a.v[i] > b.v[i];
  }
  return false;
}

// toHex() writes lower-case digits, so the result can be compared as a string with a digest that
// was lowered first.
QString computeSha256Hex(const QByteArray& bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, static_cast<std::size_t>(bytes.size()),
                reinterpret_cast<const std::uint8_t*>(bytes.constData()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}

// One GET in flight and what came of it.
struct HttpDesktopUpdateService::Fetch {
  Sink sink;        // takes the body when set; else it is kept in `body`
  QByteArray body;
  qint64 received = 0;
  // 0 until an HTTP status is known, which is also what remains when the connection fails before
  // any answer.
  int status = 0;
  bool overLimit = false;
  bool badRedirect = false;
  // Set by the overall deadline only; the idle time-out is Qt's and arrives as an ordinary reply
  // error.
  bool timedOut = false;
  bool aborted = false;
  bool settled = false;  // the caller has its answer
  QString sinkError;     // the sink refused a piece
  QString error;  // empty on success

  // Qt complains when one reply is aborted twice.
  void abort(QNetworkReply* reply) {
    if (aborted) return;
    // Set before the reply is ended, because abort() can emit finished before it returns and that
    // handler reads this flag.
    aborted = true;
    // A reply Qt already ended (its own time-out) must not be ended again.
    if (!reply->isFinished()) reply->abort();
  }

  // Takes the bytes the reply holds, unless they would pass `limit`.
  // Returns false, having taken nothing, when they would or the sink
  // refused them.
  bool take(QNetworkReply* reply, qint64 limit) {
    // Counts the waiting bytes before reading them: with a limit of 16384, 16000 received and 400
    // waiting, the sum of 16400 is refused and nothing is read.
    if (received + reply->bytesAvailable() > limit) {
      overLimit = true;
      return false;
    }
    const QByteArray piece = reply->readAll();
    received += piece.size();
    if (!sink) {
      body.append(piece);
      return true;
    }
    // The sink answers with an error text, and an empty one means the piece was accepted.
    sinkError = sink(piece);
    return sinkError.isEmpty();
  }
};

HttpDesktopUpdateService::HttpDesktopUpdateService(UpdateServiceConfig config, Launcher* launcher,
                                                   QObject* parent)
    : QObject(parent), config_(std::move(config)), launcher_(launcher),
      nam_(new QNetworkAccessManager(this)) {
  // A launcher passed in stays the caller's and must outlive this object; only the one made here
  // is owned.
  if (launcher_ == nullptr) {
    own_launcher_ = std::make_unique<SystemLauncher>();
    launcher_ = own_launcher_.get();
  }
  if (config_.downloadFolder.empty()) config_.downloadFolder = default_update_folder();
  // Redirects are checked one by one (fetch below); none is followed blindly.
  nam_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

HttpDesktopUpdateService::~HttpDesktopUpdateService() = default;

// One test for the manifest's package URL, every redirect and the download itself: https, the
// configured host, no user name or password, and the configured port.
bool HttpDesktopUpdateService::isTrustedUrl(const QUrl& url) const {
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return false;
  if (url.host().compare(config_.host, Qt::CaseInsensitive) != 0) return false;
  if (!url.userInfo().isEmpty()) return false;
  return url.port(443) == config_.port;
}

QUrl HttpDesktopUpdateService::manifestUrl() const {
  QUrl u;
  u.setScheme(QStringLiteral("https"));
  u.setHost(config_.host);
  if (config_.port != 443) u.setPort(config_.port);
  u.setPath(QStringLiteral("/downloads/release-info.json"));
  return u;
}

// idle_ms limits the time without progress, deadline_ms the whole request, with 0 for no deadline.
// The caller has to look at overLimit and status as well as error. The finished handler is tied to
// this object, so done is not called once the service is destroyed.
void HttpDesktopUpdateService::fetch(const QUrl& url, qint64 limit, int idle_ms, int deadline_ms,
                                     bool no_store, Sink sink,
                                     std::function<void(std::shared_ptr<Fetch>)> done) {
  QNetworkRequest req(url);
  if (no_store) req.setRawHeader("cache-control", "no-store");
  req.setTransferTimeout(idle_ms);
  req.setMaximumRedirectsAllowed(config_.maxRedirects);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  if (!config_.extraCaCertificates.isEmpty()) {
    // The extra certificates join the default ones instead of replacing them.
    auto ssl = QSslConfiguration::defaultConfiguration();
    auto cas = ssl.caCertificates();
    cas.append(config_.extraCaCertificates);
    ssl.setCaCertificates(cas);
    req.setSslConfiguration(ssl);
  }
  auto state = std::make_shared<Fetch>();
  state->sink = std::move(sink);
  QNetworkReply* reply = nam_->get(req);
  reply->setReadBufferSize(kReplyBuffer);
  QTimer* deadline = nullptr;
  if (deadline_ms > 0) {
    // As a child of the reply the timer goes when the reply goes, so it cannot fire on a deleted
    // one.
    deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [reply, state] {
      // Set before the abort, since the finished handler may run inside it and picks its message
      // by this flag; badRedirect below follows the same order.
      state->timedOut = true;
      state->abort(reply);
    });
    deadline->start(deadline_ms);
  }
  connect(reply, &QNetworkReply::redirected, reply, [this, reply, state](const QUrl& to) {
    if (isTrustedUrl(to)) {
      // Under the user-verified policy Qt holds the redirect until this signal is emitted.
      emit reply->redirectAllowed();
    } else {
      state->badRedirect = true;
      state->abort(reply);
    }
  });
  connect(reply, &QNetworkReply::readyRead, reply, [reply, state, limit] {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (state->aborted) return;
    if (status != 200) {
      // Kept for the caller's message. The abort also leaves a cancel error on the reply, so a
      // caller that wants to report the HTTP status must test it before error.
      state->status = status;
      state->abort(reply);
      return;
    }
    if (!state->take(reply, limit)) state->abort(reply);
  });
  connect(reply, &QNetworkReply::finished, this, [reply, state, deadline, limit, done = std::move(done)] {
    if (state->settled) return;
    state->settled = true;
    if (deadline != nullptr) deadline->stop();
    if (state->status == 0) {
      state->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }
    // finished can carry the last bytes without a readyRead.
    if (!state->aborted && state->status == 200 && reply->error() == QNetworkReply::NoError) {
      // The result can be ignored: a refusal is recorded in overLimit or sinkError. Going over the
      // limit here leaves error empty, which is why callers test overLimit on its own.
      state->take(reply, limit);
    }
    // A refusing sink during readyRead also aborts the reply, so its text must win over Qt's
    // message about a cancelled operation.
    if (!state->sinkError.isEmpty()) {
      state->error = state->sinkError;
    } else if (reply->error() != QNetworkReply::NoError) {
      state->error = state->timedOut ? QStringLiteral("the server took too long to answer")
                     : state->badRedirect
                         ? QStringLiteral("redirect to an untrusted location refused")
                         : reply->errorString();
    }
    // The reply is still emitting its signal, so it cannot be deleted on the spot.
    reply->deleteLater();
    done(state);
  });
}

std::optional<DesktopUpdateInfo> HttpDesktopUpdateService::parseManifest(const QByteArray& body) const {
  QJsonParseError err{};
  const auto doc = QJsonDocument::fromJson(body, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject root = doc.object();
  const auto version = string_field(root, "version");
  if (!version) return std::nullopt;
  const QString v = version->trimmed();
  if (v.isEmpty() || !isNewerSemver(v)) return std::nullopt;
  QJsonObject pkg;
  // The installer is preferred. Once it is an object the zip is not consulted, even if the
  // installer's fields turn out unusable.
  if (root.value(QLatin1String("installer")).isObject()) {
    pkg = root.value(QLatin1String("installer")).toObject();
  } else if (root.value(QLatin1String("zip")).isObject()) {
    pkg = root.value(QLatin1String("zip")).toObject();
  } else {
    return std::nullopt;
  }
  const auto url = string_field(pkg, "url");
  const auto sha = string_field(pkg, "sha256");
  // Only wrong types stop here; absent fields arrive as empty strings and fail the checks on the
  // URL and digest below.
  if (!url || !sha) return std::nullopt;
  const auto size_value = pkg.value(QLatin1String("sizeMb"));
  double size_mb = 0;
  // The size is optional, so absent or null leaves 0, but any other type rejects the manifest.
  if (size_value.isDouble()) {
    size_mb = size_value.toDouble();
  } else if (!size_value.isUndefined() && !size_value.isNull()) {
    return std::nullopt;
  }
  const QString u = url->trimmed();
  const QString digest = sha->trimmed().toLower();
  static const QRegularExpression kHex64(QStringLiteral("^[0-9a-f]{64}$"));
  if (u.isEmpty() || !kHex64.match(digest).hasMatch()) return std::nullopt;
  QUrl base;
  base.setScheme(QStringLiteral("https"));
  base.setHost(config_.host);
  if (config_.port != 443) base.setPort(config_.port);
  base.setPath(QStringLiteral("/"));
  const QUrl relative(u, QUrl::StrictMode);
  if (!relative.isValid()) return std::nullopt;
  // "pkg/a.exe" becomes a path on the configured host, while an absolute URL keeps its own host
  // and must then pass isTrustedUrl.
  const QUrl resolved = base.resolved(relative);
  if (!isTrustedUrl(resolved)) return std::nullopt;
  DesktopUpdateInfo info;
  info.version = v;
  info.downloadUrl = resolved.toString();
  info.sha256 = digest;
  info.sizeMb = size_mb;
  // Only the path is examined, so a query after the name does not matter and "A.EXE?x=1" is an
  // installer.
  info.isInstaller = resolved.path().toLower().endsWith(QLatin1String(".exe"));
  return info;
}

void HttpDesktopUpdateService::checkForUpdate(
    std::function<void(std::optional<DesktopUpdateInfo>)> done) {
  fetch(manifestUrl(), kManifestLimit, config_.manifestIdleMs, config_.manifestDeadlineMs, true,
        nullptr, [this, done = std::move(done)](std::shared_ptr<Fetch> f) {
          // A failed check and an up-to-date program give the same answer, an empty optional.
          if (!f->error.isEmpty() || f->overLimit || f->status != 200) {
            done(std::nullopt);
            return;
          }
          done(parseManifest(f->body));
        });
}

QString HttpDesktopUpdateService::saveAndHandOver(const DesktopUpdateInfo& info,
                                                  PartFile file) const {
  const QString failed = QStringLiteral("Update download failed: ");
  const QUrl url(info.downloadUrl, QUrl::StrictMode);
  QString name;
  if (url.path().isEmpty()) {
    name = QString::fromLatin1(info.isInstaller ? kDefaultInstallerName : kDefaultZipName);
  } else {
    name = url.fileName(QUrl::FullyDecoded);
    // A path such as "/files/" ends in a slash and has no last segment; it is refused rather than
    // given a default name.
    if (name.isEmpty()) return failed + QStringLiteral("the download URL names a folder, not a file");
    if (!is_plain_file_name(name)) {
      name = QString::fromLatin1(info.isInstaller ? kDefaultInstallerName : kDefaultZipName);
    }
  }
  // Octal mode bits for the owner alone, with the execute bit only for the installer, which is
  // started below.
  auto path = file.save(name, info.isInstaller ? 0700 : 0600);
  if (!path) return failed + path.error();
  // Only the bytes that were checked are handed over.
  auto written = sha256_of_file(*path);
  // A file that cannot be read back counts as a mismatch, and the saved copy is removed in both
  // cases.
  if (!written || *written != info.sha256.toLower()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return QStringLiteral("SHA-256 verification failed — update aborted for safety.");
  }
  const QString saved = QString::fromStdString(path->string());
  if (!info.isInstaller) {
    auto shown = launcher_->showInFileManager(saved);
    if (!shown) return failed + shown.error();
    return QStringLiteral("Verified SHA-256 & saved v") + info.version + QStringLiteral(" ZIP to ") +
           saved;
  }
  // If starting or showing fails, the verified package is left on disk and only the error is
  // returned.
  auto started = launcher_->startProgram(saved);
  if (!started) return failed + started.error();
  return QStringLiteral("Verified SHA-256 & launched Vantorelix v") + info.version +
         QStringLiteral(" installer.");
}

void HttpDesktopUpdateService::downloadAndLaunchUpdate(const DesktopUpdateInfo& info,
                                                       std::function<void(QString)> done) {
  const QUrl url(info.downloadUrl, QUrl::StrictMode);
  // Repeated here because info comes from the caller and need not stem from parseManifest. This
  // refusal calls done before the function returns; the other answers come later.
  if (!isTrustedUrl(url)) {
    done(QStringLiteral("Refused untrusted update URL."));
    return;
  }
  // The package goes to a file of its own as it arrives, hashed on the way,
  // so that it is never held in memory; the file is made at the first byte.
  auto part = std::make_shared<std::optional<PartFile>>();
  // The sink fills the shared optional and the final callback empties it. It holds its own copy of
  // the folder, so it does not need the service.
  auto sink = [folder = config_.downloadFolder, part](const QByteArray& piece) -> QString {
    if (!*part) {
      auto made = PartFile::create(folder);
      if (!made) return made.error();
      part->emplace(std::move(*made));
    }
    auto w = (*part)->write(piece.constData(), static_cast<std::size_t>(piece.size()));
    return w ? QString() : w.error();
  };
  // The deadline is 0, so a slow but steady download may take as long as it needs; only the idle
  // time-out ends it.
  fetch(url, kDownloadLimit, config_.downloadIdleMs, 0, false, std::move(sink),
        [this, info, part, done = std::move(done)](std::shared_ptr<Fetch> f) {
          // What was not handed to saveAndHandOver is removed before the answer.
          std::optional<PartFile> file = std::move(*part);
          // Moving out of an optional leaves it engaged with a moved-from value, so it is cleared
          // explicitly.
          part->reset();
          // Tested first, because stopping an oversized body usually leaves a cancel error too,
          // which would hide the real reason.
          if (f->overLimit) {
            file.reset();
            done(QStringLiteral("Update file exceeded safety size limit (100 MB)."));
            return;
          }
          // A refused redirect has a status such as 302, but it is left to the error branch, whose
          // text says why it was stopped.
          if (f->status != 0 && f->status != 200 && !f->badRedirect) {
            file.reset();
            done(QStringLiteral("Download failed (HTTP %1).").arg(f->status));
            return;
          }
          if (f->error.isEmpty() && !file) {
            // An empty body: no piece made the file.
            auto made = PartFile::create(config_.downloadFolder);
            if (!made) {
              done(QStringLiteral("Update download failed: ") + made.error());
              return;
            }
            // The empty file goes through the same digest check as any other and passes only if
            // the manifest names the digest of zero bytes.
            file.emplace(std::move(*made));
          }
          if (!f->error.isEmpty()) {
            file.reset();
            done(QStringLiteral("Update download failed: ") + f->error);
          } else if (file->sha256() != info.sha256.toLower()) {
            file.reset();
            done(QStringLiteral("SHA-256 verification failed — update aborted for safety."));
          } else {
            // Its own statement: the file it took is gone before the answer.
            const QString text = saveAndHandOver(info, std::move(*file));
            done(text);
          }
        });
}

}  // namespace app::update
