#include "runner/desktop_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <memory>

#include "runner/single_instance.h"
#include "runner/studio_app.h"

namespace runner {

namespace {

std::atomic<int> g_signal_pipe{-1};

void on_end_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(g_signal_pipe.load(), &byte, 1);
  errno = saved;
}

// SIGINT and SIGTERM end the studio as closing its window does, so that
// it stops its camera and removes its frame ring on the way; the handler
// is reset on the first, so a second one ends the process at once. A
// signal before the event loop runs is acted on when it starts. The
// previous handlers are back on destruction.
class EndOnSignals {
 public:
  EndOnSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_signal_pipe.store(write_fd_);
    notifier_ =
        std::make_unique<QSocketNotifier>(read_fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      char buf[16];
      while (::read(read_fd_, buf, sizeof buf) > 0) {
      }
      QCoreApplication::quit();
    });
    struct sigaction end {};
    end.sa_handler = on_end_signal;
    end.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&end.sa_mask);
    ::sigaction(SIGINT, &end, &old_int_);
    ::sigaction(SIGTERM, &end, &old_term_);
  }
  ~EndOnSignals() {
    if (write_fd_ < 0) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    notifier_.reset();
    g_signal_pipe.store(-1);
    ::close(write_fd_);
    ::close(read_fd_);
  }
  EndOnSignals(const EndOnSignals&) = delete;
  EndOnSignals& operator=(const EndOnSignals&) = delete;

 private:
  int read_fd_ = -1, write_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

int run_desktop(QApplication& app, std::vector<std::string> arguments,
                RunnerOptions options) {
  app.setApplicationVersion(QString::fromLatin1(kApplicationVersion));
  SingleInstance instance(instance_folder());
  if (instance.claim() == SingleInstance::Role::Second) return 0;

  // Before the window, whose plug-in makes the frame ring.
  EndOnSignals end_on_signals;
  platform::embedding::QtProject project;
  project.entrypoint =
      options.entrypoint ? std::move(options.entrypoint) : studio_entrypoint;
  project.entrypoint_arguments = std::move(arguments);
  DesktopWindow window(std::move(project));
  QObject::connect(&instance, &SingleInstance::raiseRequested, &window,
                   [&window] { window.bringToFront(); });
  if (!window.createHostWindow(QString::fromLatin1(kWindowTitle),
                               QPoint(10, 10), QSize(1280, 720))) {
    qWarning("vantorelix_desktop: the main window could not be made");
    return 1;
  }
  window.setQuitWhenClosed(true);
  if (options.window_created) options.window_created(window);
  app.exec();
  window.destroyHostWindow();
  return 0;
}

}  // namespace runner
