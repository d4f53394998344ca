/*
 * Runs one camera host as a child process and maps how it ends to HRESULTs. Start forks and execs
 * the host, gives it to a watcher thread that reaps it, then reads two pipes: one tells whether
 * the exec worked, the other carries the ready line. The object and the thread share a Watcher,
 * whose mutex guards the ended flag and the sending of signals. Once the host is gone or given up,
 * Forget makes the object idle again.
 */
#include "platform/camera/camera_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/common/file_io.h"
#include "platform/com/guid.h"
#include "platform/registry/registry_hive.h"

namespace platform::camera {

namespace {

namespace com = platform::com;
using Clock = std::chrono::steady_clock;

bool ClassRegistered(const std::string& clsid_text) {
  const std::string key =
      "Software\\Classes\\CLSID\\" + clsid_text + "\\InprocServer32";
  return static_cast<bool>(
      platform::registry::RegistryHive::machine().read_key(key));
}

}  // namespace

// Waits for the host to end and reaps it at once, whether or not anyone
// asks; signals go to the pid only under the mutex before that, so never to
// a process that took the pid over.
struct CameraProcess::Watcher {
  explicit Watcher(pid_t p) : pid(p) {}
  void run() {
    siginfo_t info{};
    // WNOWAIT leaves the ended host a zombie, which keeps its pid taken; reaping and setting ended
    // under one lock means Signal finds either an unreaped pid or ended.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
      std::lock_guard lock(mutex);
      ::waitpid(pid, nullptr, WNOHANG);
      ended = true;
    }
    cv.notify_all();
  }
  // True once reaped.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [this] { return ended; });
  }
  void Signal(int sig) {
    std::lock_guard lock(mutex);
    if (!ended) ::kill(pid, sig);
  }
  bool Ended() {
    std::lock_guard lock(mutex);
    return ended;
  }

  const pid_t pid;
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
};

com::HRESULT CameraProcess::Start(const std::filesystem::path& host,
                                  const std::string& clsid_text,
                                  std::chrono::milliseconds wait) {
  // Also leaves watcher_ without a thread: assigning over a joinable std::thread would terminate
  // the program.
  End();
  clsid_text_ = clsid_text;
  int ready[2], exec_error[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return com::E_FAIL;
  core::UniqueFd ready_r(ready[0]), ready_w(ready[1]);
  // A successful exec closes the write end through O_CLOEXEC, so the parent reads end of file; a
  // failed one sends its errno.
  if (::pipe2(exec_error, O_CLOEXEC) != 0) return com::E_FAIL;
  core::UniqueFd error_r(exec_error[0]), error_w(exec_error[1]);

  // Everything the child needs is built before the fork.
  const std::string program = host.string();
  const std::string ready_fd = std::to_string(ready_w.get());
  std::vector<std::string> args = {program,   "--pipewire", "--clsid",
                                   clsid_text, "--ready-fd", ready_fd};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return com::E_FAIL;
  if (pid == 0) {
    // Ends with the thread that started it; a parent already gone before
    // the request took effect is caught by the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::fcntl(ready_w.get(), F_SETFD, 0);
    ::execv(program.c_str(), argv.data());
    int e = errno;
    (void)!::write(error_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  // With its own write ends open the parent would never see end of file: the read of error_r would
  // block after a good exec.
  ready_w.close();
  error_w.close();
  if (!StartWatching(pid)) return com::E_FAIL;

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    watch_->WaitUntil(Clock::now() + std::chrono::seconds(5));
    Forget();
    return exec_errno == ENOENT ? HRESULT_FILE_NOT_FOUND : com::E_FAIL;
  }

  // Counted from after the exec, so `wait` covers just the host's own start.
  const auto deadline = Clock::now() + wait;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      End();
      return com::E_FAIL;
    }
    pollfd p{ready_r.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout loops back to the check of the time left, which ends the host.
    if (r <= 0) continue;
    char buf[64];
    n = ::read(ready_r.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Exited(clsid_text);  // closed before ready
    line.append(buf, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) break;
  }
  if (line.substr(0, line.find('\n')) != "ready") {
    End();
    return com::E_FAIL;
  }
  return com::S_OK;
}

CameraProcess::CameraProcess() = default;
CameraProcess::~CameraProcess() { End(); }

// The lambda holds its own reference to the Watcher, so a detached thread can finish after this
// object is gone. If no thread starts, nothing else would reap the child, so it is killed and
// reaped here.
bool CameraProcess::StartWatching(pid_t pid) {
  auto watch = std::make_shared<Watcher>(pid);
  try {
    watcher_ = std::thread([watch] { watch->run(); });
  } catch (const std::system_error&) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  watch_ = std::move(watch);
  return true;
}

void CameraProcess::Forget() {
  if (watcher_.joinable()) {
    // With ended set the thread has only its notify left, so the join is brief; otherwise it could
    // block for as long as the host lives.
    if (watch_->Ended())
      watcher_.join();
    else
      watcher_.detach();  // reaps the host whenever it ends
  }
  watch_.reset();
}

com::HRESULT CameraProcess::Exited(const std::string& clsid_text) {
  // The host closes its end only by exiting; give it a moment to do so.
  if (!watch_->WaitUntil(Clock::now() + std::chrono::seconds(2))) {
    End();
    return com::E_FAIL;
  }
  Forget();
  return ClassRegistered(clsid_text) ? com::E_FAIL : REGDB_E_CLASSNOTREG;
}

// The mapped failure comes once: Forget clears watch_, so the next call returns E_FAIL, as when
// idle.
com::HRESULT CameraProcess::Check() {
  if (!watch_) return com::E_FAIL;
  if (!watch_->Ended()) return com::S_OK;
  Forget();
  return ClassRegistered(clsid_text_) ? com::E_FAIL : REGDB_E_CLASSNOTREG;
}

bool CameraProcess::Running() const { return watch_ && !watch_->Ended(); }

// Still gives the old pid after the host was reaped, until the watcher is dropped.
pid_t CameraProcess::pid() const { return watch_ ? watch_->pid : -1; }

// Takes up to about 6 s, 3 for each signal; if the host has already ended, the wait returns at
// once.
void CameraProcess::End() {
  if (!watch_) return;
  watch_->Signal(SIGTERM);
  if (!watch_->WaitUntil(Clock::now() + std::chrono::seconds(3))) {
    watch_->Signal(SIGKILL);
    watch_->WaitUntil(Clock::now() + std::chrono::seconds(3));
  }
  Forget();
}

}  // namespace platform::camera
