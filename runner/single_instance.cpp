#include "runner/single_instance.h"

#include <sys/stat.h>

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/common/paths.h"

namespace runner {

namespace fs = std::filesystem;

namespace {

// "raise" and a little room: anything longer is not the message.
constexpr qint64 kMaxMessage = 16;
// A peer that neither speaks nor goes is dropped after this.
constexpr int kPeerTimeoutMs = 2000;

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

// Makes `folder` for this user alone (0700) when it is missing; its parents
// get the usual modes. Whether it is a folder now.
bool make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path())
    fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return fs::is_directory(folder, ec);
}

}  // namespace

std::optional<fs::path> instance_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR");
      run != nullptr && *run != '\0')
    return fs::path(run) / "Vantorelix";
  return core::local_data_dir();
}

bool send_raise(const fs::path& socket_path, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  const auto left = [&] {
    return std::max<qint64>(1, timeout_ms - clock.elapsed());
  };
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(qpath(socket_path));
    if (socket.waitForConnected(static_cast<int>(left()))) {
      socket.write(kRaiseMessage,
                   static_cast<qint64>(std::strlen(kRaiseMessage)));
      while (socket.bytesToWrite() > 0 &&
             socket.waitForBytesWritten(static_cast<int>(left()))) {
      }
      const bool sent = socket.bytesToWrite() == 0;
      socket.disconnectFromServer();
      return sent;
    }
    // The first instance may hold the lock and not listen yet.
    if (clock.elapsed() >= timeout_ms) return false;
    QThread::msleep(50);
  }
}

SingleInstance::SingleInstance(std::optional<fs::path> folder)
    : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  server_.reset();
  if (lock_) lock_->unlock();
}

fs::path SingleInstance::socket_path() const {
  return folder_ ? *folder_ / kSocketFileName : fs::path();
}

SingleInstance::Role SingleInstance::claim() {
  if (!folder_ || !make_private_folder(*folder_)) return Role::FirstWithoutLock;
  lock_ = std::make_unique<QLockFile>(qpath(*folder_ / kLockFileName));
  // Stale only when its holder is gone, however long it has run.
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) {
      lock_.reset();
      if (!send_raise(socket_path()))
        qWarning("vantorelix_desktop: the running studio did not answer at %s",
                 socket_path().c_str());
      return Role::Second;
    }
    lock_.reset();
    return Role::FirstWithoutLock;
  }
  // Only the lock's holder may clear a socket an instance that died left.
  const QString name = qpath(socket_path());
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    qWarning("vantorelix_desktop: cannot listen at %s: %s",
             socket_path().c_str(), qUtf8Printable(server_->errorString()));
    server_.reset();
    return Role::First;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, this,
                   &SingleInstance::on_connection);
  return Role::First;
}

void SingleInstance::on_connection() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    struct Peer {
      QByteArray got;
      bool dropped = false;
    };
    auto state = std::make_shared<Peer>();
    auto* timer = new QTimer(peer);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, peer, [peer, state] {
      state->dropped = true;
      peer->abort();
    });
    timer->start(kPeerTimeoutMs);
    auto take = [peer, state] {
      if (state->dropped) return;
      state->got += peer->read(kMaxMessage + 1 - state->got.size());
      if (state->got.size() > kMaxMessage) {
        state->dropped = true;
        peer->abort();
      }
    };
    QObject::connect(peer, &QLocalSocket::readyRead, peer, take);
    QObject::connect(peer, &QLocalSocket::disconnected, this,
                     [this, peer, state, take] {
                       take();
                       // The exact message, then an orderly close.
                       if (!state->dropped && state->got == kRaiseMessage)
                         emit raiseRequested();
                       peer->deleteLater();
                     });
    // Bytes (and the close) may have come before the connections above.
    take();
    if (peer->state() == QLocalSocket::UnconnectedState) {
      if (!state->dropped && state->got == kRaiseMessage) emit raiseRequested();
      peer->deleteLater();
    }
  }
}

}  // namespace runner
