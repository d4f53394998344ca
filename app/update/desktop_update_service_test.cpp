/*
 * Drives the update service from end to end against a loopback HTTPS server, and checks the
 * version, digest, folder and preference code beside it. Client and server share one thread, so
 * the waiting helper spins a nested event loop in which both make progress. A test fills the
 * server's routes, starts a check or a download, and then looks at the answer, the request heads,
 * the files left in the download folder and the paths the recording launcher got. The certificate
 * is made once per suite; the server, launcher and folder are new for each test.
 */
#include "app/update/desktop_update_service.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/update/desktop_update_prefs.h"
#include "app/update/update_folder.h"

namespace app::update {
namespace {

namespace fs = std::filesystem;

// One answer of the test server.
struct Route {
  // Goes into the status line unchanged; the tests use 200, 302 and 404.
  int status = 200;
  QByteArray body;
  QByteArray location;       // a redirect's target
  bool stallAfterHead = false;  // send the head, then nothing
  qint64 streamed = 0;       // > 0: instead of `body`, this many bytes made as they are sent
  qint64 pauseAt = -1;       // a streamed body stops here until resume()
};

// A loopback HTTPS server for "localhost" with a certificate made for the
// test run. Answers one request per connection.
class TestServer : public QObject {
 public:
  TestServer(const QSslCertificate& cert, const QSslKey& key) {
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setLocalCertificate(cert);
    ssl.setPrivateKey(key);
    server_.setSslConfiguration(ssl);
    // Takes every connection that is waiting, since more than one may be queued when the signal is
    // handled.
    connect(&server_, &QSslServer::pendingConnectionAvailable, this, [this] {
      while (auto* s = static_cast<QSslSocket*>(server_.nextPendingConnection())) serve(s);
    });
    // Port 0 lets the system pick a free port, so parallel runs do not collide; port() tells the
    // tests which one it was.
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
  }
  int port() const { return server_.serverPort(); }
  std::map<QByteArray, Route> routes;
  std::vector<QByteArray> requests;  // request heads, in order
  qint64 sent = 0;       // bytes of the last streamed body handed to its socket
  bool paused = false;   // the streamed body reached its pause
  // Lifts the pause for good: with pauseAt_ at -1, pump() runs on to the total. It has to call
  // pump() itself, because a socket that has drained during the pause sends no more write signals
  // to wake it.
  void resume() {
    pauseAt_ = -1;
    paused = false;
    pump();
  }

 private:
  // Sends the streamed body in pieces, no more than 1 MiB ahead of the
  // socket, so that what was sent is close to what the client took.
  void stream(QSslSocket* s, qint64 total) {
    streaming_ = s;
    total_ = total;
    sent = 0;
    // pump() counts both the plain and the encrypted bytes still waiting, so a drop in either may
    // make room for another piece.
    connect(s, &QSslSocket::bytesWritten, this, &TestServer::pump);
    connect(s, &QSslSocket::encryptedBytesWritten, this, &TestServer::pump);
    pump();
  }
  // Tops the socket up to about 1 MiB and returns; the write signals call it again as data drains.
  // With a pause at 64 MiB it hands over 256 pieces of 256 KiB and then sets `paused`.
  void pump() {
    static const QByteArray piece(256 * 1024, 'p');
    QSslSocket* s = streaming_;
    // streaming_ is null after the last byte and once the socket is deleted. A client that has
    // hung up fails the state test, which leaves `sent` at what was handed over until then.
    if (s == nullptr || s->state() != QAbstractSocket::ConnectedState) return;
    while (sent < total_ && s->bytesToWrite() + s->encryptedBytesToWrite() < (1 << 20)) {
      if (pauseAt_ >= 0 && sent >= pauseAt_) {
        paused = true;
        return;
      }
      qint64 n = std::min<qint64>(piece.size(), total_ - sent);
      // Cuts the piece to end exactly at the pause, so the client cannot hold more than pauseAt_
      // bytes while the server waits.
      if (pauseAt_ >= 0) n = std::min(n, pauseAt_ - sent);
      s->write(piece.constData(), n);
      sent += n;
    }
    if (sent == total_) {
      // Cleared first, so that write signals still to come return early instead of closing again.
      // disconnectFromHost() lets the queued bytes go out before it closes.
      streaming_ = nullptr;
      s->disconnectFromHost();
    }
  }

  // Collects the request up to the blank line that ends its head, looks its path up in `routes`
  // and answers. An ordinary body follows the head in the same write, a stall leaves the
  // connection open without one, and a streamed body is left to stream().
  void serve(QSslSocket* s) {
    // On the heap because both handlers share it and outlive this call; the disconnected handler
    // frees it together with the socket.
    auto* head = new QByteArray;
    connect(s, &QSslSocket::disconnected, s, [s, head] {
      delete head;
      s->deleteLater();
    });
    connect(s, &QSslSocket::readyRead, s, [this, s, head] {
      head->append(s->readAll());
      if (!head->contains("\r\n\r\n")) return;
      requests.push_back(*head);
      // The second word of the request line: "GET /p.zip HTTP/1.1" gives "/p.zip". Percent escapes
      // stay as they were sent, so a route's key must be written in the same form.
      const QByteArray path = head->split(' ').value(1);
      auto it = routes.find(path);
      Route r = it != routes.end() ? it->second : Route{404, "missing", {}, false};
      QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + " X\r\n";
      if (!r.location.isEmpty()) out += "Location: " + r.location + "\r\n";
      // Announced in full even for a stall, so the client knows that bytes are still due and waits
      // for them until its idle limit.
      const qint64 length = r.streamed > 0 ? r.streamed : r.body.size();
      out += "Content-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
      if (!r.stallAfterHead && r.streamed == 0) out += r.body;
      s->write(out);
      head->clear();
      if (r.streamed > 0) {
        pauseAt_ = r.pauseAt;
        stream(s, r.streamed);
      } else if (!r.stallAfterHead) {
        s->disconnectFromHost();
      }
    });
  }
  QSslServer server_;
  QPointer<QSslSocket> streaming_;
  qint64 total_ = 0;
  qint64 pauseAt_ = -1;
};

// Notes each path and reports success without starting anything, so the made-up packages are not
// run and a test can tell a start from a show.
class RecordingLauncher : public Launcher {
 public:
  core::Expected<void, QString> startProgram(const QString& path) override {
    started.push_back(path);
    return {};
  }
  core::Expected<void, QString> showInFileManager(const QString& path) override {
    shown.push_back(path);
    return {};
  }
  std::vector<QString> started, shown;
};

// Ties a server, a launcher and a configuration together. GoogleTest builds a new fixture for each
// test, so launcher_ and the routes start empty, while the certificate and dir_ are shared through
// static members.
class UpdateServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vx-update-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const auto key = dir_ / "key.pem", cert = dir_ / "cert.pem";
    // Needs the openssl tool on the path. The alternative name has to match config_.host, which
    // the TLS host name check compares with it, and -nodes leaves the key unencrypted so that
    // QSslKey can read it without a passphrase.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -days 2 -keyout '" + key.string() + "' -out '" +
        cert.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    QFile kf(QString::fromStdString(key.string())), cf(QString::fromStdString(cert.string()));
    ASSERT_TRUE(kf.open(QIODevice::ReadOnly) && cf.open(QIODevice::ReadOnly));
    key_.emplace(kf.readAll(), QSsl::Ec);
    cert_.emplace(cf.readAll());
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    server_ = std::make_unique<TestServer>(*cert_, *key_);
    // Only named here, not made, so a download also exercises the creation of its folder. The
    // counter gives each test its own: dl-0, dl-1 and so on.
    folder_ = dir_ / ("dl-" + std::to_string(counter_++));
    config_.host = QStringLiteral("localhost");
    config_.port = server_->port();
    // The certificate is self-signed and so its own authority; without this entry the client could
    // not verify the server.
    config_.extraCaCertificates = {*cert_};
    config_.downloadFolder = folder_;
    // Short enough for the stall cases, long enough for a TLS handshake on a
    // busy machine.
    config_.manifestIdleMs = 2000;
    config_.manifestDeadlineMs = 10000;
    config_.downloadIdleMs = 2000;
  }

  QByteArray base() const { return "https://localhost:" + QByteArray::number(server_->port()); }

  // The outer optional tells whether the callback ran, the inner one what it brought. A single
  // optional could not tell "no update" from "no answer".
  std::optional<DesktopUpdateInfo> check() {
    HttpDesktopUpdateService service(config_, &launcher_);
    std::optional<std::optional<DesktopUpdateInfo>> out;
    service.checkForUpdate([&](std::optional<DesktopUpdateInfo> i) { out = i; });
    wait([&] { return out.has_value(); });
    EXPECT_TRUE(out.has_value()) << "no answer";
    return out.value_or(std::nullopt);
  }
  QString download(const DesktopUpdateInfo& info) {
    HttpDesktopUpdateService service(config_, &launcher_);
    std::optional<QString> out;
    service.downloadAndLaunchUpdate(info, [&](QString t) { out = t; });
    wait([&] { return out.has_value(); });
    // A run without an answer yields a text that no test expects, so the comparison in the caller
    // fails and shows it.
    return out.value_or(QStringLiteral("<no answer>"));
  }
  // Tests the condition every 5 ms while the loop serves both ends, and gives up after 20 seconds.
  // It returns in either case without saying which, so the caller has to look at the result again.
  static void wait(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
      if (done()) loop.quit();
    });
    tick.start(5);
    QTimer::singleShot(20'000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  // The files in the download folder (none when it is missing), and their bytes.
  std::vector<fs::path> folder_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With an error_code a missing folder gives an empty range instead of an exception. Hidden
    // files are listed too, so an empty result also rules out a leftover part file.
    for (const auto& e : fs::directory_iterator(folder_, ec)) out.push_back(e.path());
    return out;
  }
  std::uint64_t folder_bytes() const {
    std::uint64_t n = 0;
    for (const auto& f : folder_files()) {
      // A part file may vanish between the listing and this call; it then counts as nothing.
      std::error_code ec;
      const auto size = fs::file_size(f, ec);
      if (!ec) n += size;
    }
    return n;
  }
  void manifest(QByteArray body, int status = 200) {
    server_->routes["/downloads/release-info.json"] = Route{status, std::move(body), {}, false};
  }

  static inline fs::path dir_;
  // Made in SetUpTestSuite, not at static start-up: a key picks Qt's TLS
  // back-end, which wants the application object to exist.
  static inline std::optional<QSslKey> key_;
  static inline std::optional<QSslCertificate> cert_;
  static inline int counter_ = 0;
  std::unique_ptr<TestServer> server_;
  UpdateServiceConfig config_;
  RecordingLauncher launcher_;
  fs::path folder_;
};

// The manifest tests need only its form, as they download no package; the failure test uses it as
// a digest that does not match.
const QByteArray kDigest = QByteArray(64, 'a');

// A part that is not a number counts as 0, so "v2.0.0" is no newer than 1.0.0, and neither is a
// major number too long for an integer. "2" stands for 2.0.0, a fourth part does not count, and
// blanks around the version are dropped.
TEST(UpdateVersions, NewerThanThisBuild) {
  const struct {
    const char* version;
    bool newer;
  } cases[] = {
      {"1.0.1-beta+7", true}, {"1.0", false},  {"1.0.0.9", false},     {"v2.0.0", false},
      {"2", true},            {" 1.1.0 ", true}, {"1.0.0", false},     {"", false},
      {"0.9.9", false},       {"1.0.0+99", false}, {"99999999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNewerSemver(QString::fromUtf8(c.version)), c.newer) << c.version;
}

TEST(UpdateDigest, Sha256HexOfKnownInputs) {
  EXPECT_EQ(computeSha256Hex(QByteArray()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(computeSha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each refused row spoils one thing in an otherwise good manifest, so a failure points at a single
// rule. The offered rows show that the URL's ending, in either case, decides `installer`, not the
// key it stood under, and that an upper-case digest comes back in lower case.
TEST_F(UpdateServiceTest, ManifestCases) {
  // Differs from the server's own address in the port alone, so that row tests just the port rule.
  const QByteArray other_port = "https://localhost:" + QByteArray::number(server_->port() + 1);
  const struct {
    const char* name;
    QByteArray body;
    bool offered;
    QByteArray url;  // expected download URL when offered
    bool installer;
  } cases[] = {
      {"relative installer", R"({"version":"1.2.0","installer":{"url":" /downloads/x.exe ","sha256":")" + kDigest + R"(","sizeMb":12.5}})", true, base() + "/downloads/x.exe", true},
      {"installer a string, zip an object", R"({"version":"2","installer":"no","zip":{"url":"/p.zip","sha256":")" + kDigest + R"("}})", true, base() + "/p.zip", false},
      {"a zip under installer", R"({"version":"2","installer":{"url":"/p.ZIP","sha256":")" + kDigest + R"("}})", true, base() + "/p.ZIP", false},
      {"upper-case digest", R"({"version":"2","installer":{"url":"/x.exe","sha256":")" + kDigest.toUpper() + R"("}})", true, base() + "/x.exe", true},
      {"another host", R"({"version":"2","installer":{"url":"https://example.org/x.exe","sha256":")" + kDigest + R"("}})", false, {}, false},
      {"plain http", R"({"version":"2","installer":{"url":"http://localhost/x.exe","sha256":")" + kDigest + R"("}})", false, {}, false},
      {"another port", R"({"version":"2","installer":{"url":")" + other_port + R"(/x.exe","sha256":")" + kDigest + R"("}})", false, {}, false},
      {"user info", R"({"version":"2","installer":{"url":"https://me@localhost:)" + QByteArray::number(server_->port()) + R"(/x.exe","sha256":")" + kDigest + R"("}})", false, {}, false},
      {"63-digit digest", R"({"version":"2","installer":{"url":"/x.exe","sha256":")" + kDigest.left(63) + R"("}})", false, {}, false},
      {"65-digit digest", R"({"version":"2","installer":{"url":"/x.exe","sha256":")" + kDigest + R"(a"}})", false, {}, false},
      {"digest not hex", R"({"version":"2","installer":{"url":"/x.exe","sha256":")" + QByteArray(64, 'z') + R"("}})", false, {}, false},
      {"not newer", R"({"version":"1.0.0","installer":{"url":"/x.exe","sha256":")" + kDigest + R"("}})", false, {}, false},
      {"version a number", R"({"version":2,"installer":{"url":"/x.exe","sha256":")" + kDigest + R"("}})", false, {}, false},
      {"no package", R"({"version":"2"})", false, {}, false},
      {"not an object", R"(["2"])", false, {}, false},
      {"bad UTF-8", "{\"version\":\"2\xff\"}", false, {}, false},
  };
  for (const auto& c : cases) {
    manifest(c.body);
    auto info = check();
    ASSERT_EQ(info.has_value(), c.offered) << c.name;
    // A refused row has no fields to compare.
    if (!info) continue;
    EXPECT_EQ(info->downloadUrl.toUtf8(), c.url) << c.name;
    EXPECT_EQ(info->isInstaller, c.installer) << c.name;
    EXPECT_EQ(info->sha256, QString::fromLatin1(kDigest)) << c.name;
  }
  ASSERT_FALSE(server_->requests.empty());
  // Header names may be sent in any letter case, so the head is lowered before the search.
  EXPECT_TRUE(server_->requests[0].toLower().contains("cache-control: no-store"));
}

TEST_F(UpdateServiceTest, ManifestTransportCases) {
  QByteArray good = R"({"version":"2","installer":{"url":"/x.exe","sha256":")" + kDigest + R"("}})";
  // JSON allows blanks after the document, so the padding brings it to exactly 16,384 bytes and
  // keeps it valid. One more blank then changes nothing but the size, which alone explains the
  // refusal.
  QByteArray exact = good + QByteArray(16384 - good.size(), ' ');
  manifest(exact);
  EXPECT_TRUE(check().has_value()) << "16,384 bytes";
  manifest(exact + " ");
  EXPECT_FALSE(check().has_value()) << "16,385 bytes";
  manifest(good, 404);
  EXPECT_FALSE(check().has_value()) << "404";

  // The head promises a body that does not come, so the check has to end by manifestIdleMs, 2
  // seconds here, well before wait() gives up.
  server_->routes["/downloads/release-info.json"] = Route{200, good, {}, true};
  EXPECT_FALSE(check().has_value()) << "stalled after the head";

  // The target holds a good manifest, so an offer in the first row proves that the redirect was
  // followed.
  server_->routes["/moved.json"] = Route{200, good, {}, false};
  const struct {
    const char* name;
    QByteArray location;
    bool offered;
  } redirects[] = {
      {"same host", base() + "/moved.json", true},
      {"another host", "https://example.org/moved.json", false},
      {"plain http", "http://localhost:" + QByteArray::number(server_->port()) + "/moved.json", false},
  };
  for (const auto& r : redirects) {
    server_->routes["/downloads/release-info.json"] = Route{302, "", r.location, false};
    EXPECT_EQ(check().has_value(), r.offered) << r.name;
  }
  // The route points at itself through a relative address; the check must give up rather than go
  // round for ever. maxRedirects keeps its default of 3.
  server_->routes["/downloads/release-info.json"] = Route{302, "", "/downloads/release-info.json", false};
  EXPECT_FALSE(check().has_value()) << "redirect loop";
}

// Takes the digest from `body`, so a route serving the same bytes passes verification; a test that
// wants a mismatch overwrites sha256 afterwards.
DesktopUpdateInfo info_for(const QByteArray& url, const QByteArray& body, bool installer) {
  return DesktopUpdateInfo{QStringLiteral("1.2.0"), QString::fromUtf8(url), computeSha256Hex(body),
                           1, installer};
}

// Runs both hand-overs: the installer reaches startProgram, the archive showInFileManager, each
// under the last part of its URL.
TEST_F(UpdateServiceTest, VerifiedInstallerIsSavedPrivatelyAndStarted) {
  const QByteArray pkg = "installer bytes";
  server_->routes["/downloads/setup.exe"] = Route{200, pkg, {}, false};
  auto text = download(info_for(base() + "/downloads/setup.exe", pkg, true));
  EXPECT_EQ(text, QStringLiteral("Verified SHA-256 & launched Vantorelix v1.2.0 installer."));
  ASSERT_EQ(launcher_.started.size(), 1u);
  const fs::path saved = launcher_.started[0].toStdString();
  EXPECT_EQ(saved, folder_ / "setup.exe");
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  // The owner's execute bit is needed to start the installer; the group and others get no access
  // to it or to the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  server_->routes["/downloads/p.zip"] = Route{200, pkg, {}, false};
  text = download(info_for(base() + "/downloads/p.zip", pkg, false));
  EXPECT_EQ(text, QStringLiteral("Verified SHA-256 & saved v1.2.0 ZIP to ") +
                      QString::fromStdString((folder_ / "p.zip").string()));
  EXPECT_EQ(launcher_.shown.size(), 1u);
}

TEST_F(UpdateServiceTest, DownloadFailures) {
  const QByteArray pkg = "package";
  server_->routes["/x.exe"] = Route{200, pkg, {}, false};
  server_->routes["/stall.exe"] = Route{200, pkg, {}, true};
  server_->routes["/dir/"] = Route{200, pkg, {}, false};
  // The key keeps the escape because the server compares the path as it was requested.
  server_->routes["/evil%0Aname.exe"] = Route{200, pkg, {}, false};
  server_->routes["/away.exe"] = Route{302, "", "https://example.org/x.exe", false};

  EXPECT_EQ(download(info_for("https://example.org/x.exe", pkg, true)),
            QStringLiteral("Refused untrusted update URL."));
  EXPECT_EQ(download(info_for("http://localhost/x.exe", pkg, true)),
            QStringLiteral("Refused untrusted update URL."));
  EXPECT_EQ(download(info_for(base() + "/gone.exe", pkg, true)),
            QStringLiteral("Download failed (HTTP 404)."));
  auto wrong = info_for(base() + "/x.exe", pkg, true);
  wrong.sha256 = QString::fromLatin1(kDigest);
  EXPECT_EQ(download(wrong), QStringLiteral("SHA-256 verification failed — update aborted for safety."));
  // The digest can be judged only when the whole body has arrived, so this shows that a complete
  // but wrong package is removed as well.
  EXPECT_TRUE(folder_files().empty());
  EXPECT_TRUE(download(info_for(base() + "/stall.exe", pkg, true))
                  .startsWith(QStringLiteral("Update download failed: ")));
  EXPECT_TRUE(download(info_for(base() + "/away.exe", pkg, true))
                  .startsWith(QStringLiteral("Update download failed: ")));
  EXPECT_TRUE(download(info_for(base() + "/dir/", pkg, true))
                  .startsWith(QStringLiteral("Update download failed: ")));
  // A name that decodes to a control character is not used.
  EXPECT_EQ(download(info_for(base() + "/evil%0Aname.exe", pkg, true)),
            QStringLiteral("Verified SHA-256 & launched Vantorelix v1.2.0 installer."));
  EXPECT_EQ(launcher_.started.back().toStdString(), (folder_ / "VantorelixStudio-Setup-x64.exe").string());
}

// Starts the service itself instead of using download(), because it has to look at the folder
// while the transfer is held.
TEST_F(UpdateServiceTest, APackageOverTheCapGoesToDiskAndStopsAtTheCap) {
  constexpr qint64 kCap = 104'857'600;
  constexpr qint64 kPause = 64 << 20;
  // What may sit in buffers between the server's socket and the file.
  constexpr qint64 kSlack = 16 << 20;
  // Offers 300 MiB, three times the cap, and holds at 64 MiB. The info below carries the digest of
  // an empty body, which does not matter: the transfer ends at the cap, before there is a package
  // to verify.
  server_->routes["/big.exe"] = Route{200, {}, {}, false, 3 * kCap, kPause};
  HttpDesktopUpdateService service(config_, &launcher_);
  std::optional<QString> out;
  service.downloadAndLaunchUpdate(info_for(base() + "/big.exe", "", true),
                                  [&](QString t) { out = t; });
  // Held at 64 MiB, the bytes so far are in the file, not in memory.
  wait([&] { return server_->paused && folder_bytes() + kSlack >= kPause; });
  ASSERT_TRUE(server_->paused);
  EXPECT_GE(folder_bytes() + kSlack, std::uint64_t{kPause}) << "the package is not streamed to disk";
  EXPECT_LE(folder_bytes(), std::uint64_t{kPause});
  server_->resume();
  wait([&] { return out.has_value(); });
  EXPECT_EQ(out, QStringLiteral("Update file exceeded safety size limit (100 MB)."));
  // Read up to the cap and no further; nothing of it stays.
  EXPECT_GT(server_->sent, kCap);
  // At most 121,634,816 of the 314,572,800 bytes offered may have left the server, so a client
  // that read to the end before refusing would fail here.
  EXPECT_LE(server_->sent, kCap + kSlack);
  EXPECT_TRUE(folder_files().empty());
  EXPECT_TRUE(launcher_.started.empty());
}

// Makes the disk write fail by limiting file sizes to 64 KiB while a 1 MiB package is fetched.
TEST_F(UpdateServiceTest, AWriteThatFailsLeavesNothing) {
  const QByteArray pkg(1 << 20, 'w');
  server_->routes["/w.exe"] = Route{200, pkg, {}, false};
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  small.rlim_cur = 64 * 1024;
  // Writing past the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
  // write() fails with EFBIG, the "File too large" expected below.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const QString text = download(info_for(base() + "/w.exe", pkg, true));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are put back before the checks, so that a failing check does not leave them
  // in force for later tests.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(text, QStringLiteral("Update download failed: cannot write the update file: File too large"));
  EXPECT_TRUE(folder_files().empty());
  EXPECT_TRUE(launcher_.started.empty());
}

// Giving a folder to another user takes root, hence the skip. The folder check compares the owner
// with the effective user.
TEST_F(UpdateServiceTest, AFolderPlantedByAnotherUserIsRefused) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  fs::create_directories(folder_);
  ASSERT_EQ(::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const QByteArray pkg = "package";
  server_->routes["/x.exe"] = Route{200, pkg, {}, false};
  EXPECT_EQ(download(info_for(base() + "/x.exe", pkg, true)),
            QStringLiteral("Update download failed: the update folder belongs to another user"));
  EXPECT_TRUE(launcher_.started.empty());

  const fs::path link = dir_ / "link-folder";
  // A link in the folder's place is refused when the folder is opened, before the owner is looked
  // at.
  fs::create_directory_symlink(folder_, link);
  EXPECT_FALSE(write_private_file(link, QStringLiteral("a"), "x", 0600).has_value());
}

// Points the preferences at a folder of its own through LOCALAPPDATA. Auto-check counts as on
// unless the file plainly says false: a missing file, broken JSON, a wrong type and null all load
// as true.
TEST(UpdatePrefs, FileCases) {
  const auto dir = fs::temp_directory_path() / ("vx-prefs-" + std::to_string(getpid()));
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  FileDesktopUpdatePrefs prefs;
  const auto file = *FileDesktopUpdatePrefs::filePath();
  EXPECT_EQ(file, dir / "Vantorelix" / "update_prefs.json");
  EXPECT_TRUE(prefs.loadAutoCheck()) << "no file";
  prefs.saveAutoCheck(false);
  QFile f(QString::fromStdString(file.string()));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("{\"autoCheck\":false}"));
  f.close();
  EXPECT_FALSE(prefs.loadAutoCheck());
  for (const char* text : {"{\"autoCheck\":\"no\"}", "not json", "[false]", "{\"autoCheck\":null}"}) {
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    EXPECT_TRUE(prefs.loadAutoCheck()) << text;
  }
  fs::remove_all(dir);
  ::unsetenv("LOCALAPPDATA");
}

}  // namespace
}  // namespace app::update

// Qt Network ends its worker thread's objects after main has returned.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6Network.so\n"; }

int main(int argc, char** argv) {
  // Must exist before the tests run, as their event loops, sockets and timers depend on it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
