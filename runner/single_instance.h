// One studio per user. The first start holds a lock file in the user's
// instance folder and listens on a local socket beside it; a later start
// finds the lock held, sends "raise" on that socket and ends. The folder is
// $XDG_RUNTIME_DIR/Vantorelix, else the per-user data folder; both are the
// user's alone (made 0700 when missing), and the socket is always named by
// its full path there, never by a bare name in the shared temp folder.
//
// The first instance reads at most a few bytes from each peer and acts on
// nothing but the exact message "raise". GUI thread; needs the application
// object's event loop for the peers.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>

namespace runner {

inline constexpr char kRaiseMessage[] = "raise";
inline constexpr char kLockFileName[] =
    "VantorelixDesktopStudioSingletonV1.lock";
inline constexpr char kSocketFileName[] =
    "VantorelixDesktopStudioSingletonV1.sock";

// $XDG_RUNTIME_DIR/Vantorelix when that variable is set, else the per-user
// data folder; nullopt when neither can be named.
std::optional<std::filesystem::path> instance_folder();

// Sends "raise" to the instance listening at `socket_path`; whether it was
// handed over. Waits at most `timeout_ms` for the listener, which may still
// be starting.
bool send_raise(const std::filesystem::path& socket_path,
                int timeout_ms = 2000);

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    // Holds the lock (and listens, unless the socket could not be made).
    First,
    // Another live process holds the lock; "raise" was offered to it.
    Second,
    // No lock could be made at all: runs as the first, without the lock and
    // without a socket.
    FirstWithoutLock,
  };

  // `folder` nullopt: no folder could be named, so no lock can be made.
  explicit SingleInstance(std::optional<std::filesystem::path> folder);
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  // Stops listening, then gives the lock back.
  ~SingleInstance() override;

  // Once. Makes the folder, takes the lock; holding it, removes a socket
  // left by an instance that died and listens.
  Role claim();

  bool listening() const { return server_ && server_->isListening(); }
  std::filesystem::path socket_path() const;

 signals:
  // A later start asked for the window.
  void raiseRequested();

 private:
  void on_connection();

  std::optional<std::filesystem::path> folder_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace runner
