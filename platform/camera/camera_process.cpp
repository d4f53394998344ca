#include "platform/camera/camera_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/common/file_io.h"
#include "platform/com/guid.h"
#include "platform/registry/registry_hive.h"

namespace platform::camera {

namespace {

namespace com = platform::com;
using Clock = std::chrono::steady_clock;

// Waits for `pid` until `deadline`; true once reaped.
bool ReapBy(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
}

bool ClassRegistered(const std::string& clsid_text) {
  const std::string key =
      "Software\\Classes\\CLSID\\" + clsid_text + "\\InprocServer32";
  return static_cast<bool>(
      platform::registry::RegistryHive::machine().read_key(key));
}

}  // namespace

com::HRESULT CameraProcess::Start(const std::filesystem::path& host,
                                  const std::string& clsid_text,
                                  std::chrono::milliseconds wait) {
  End();
  clsid_text_ = clsid_text;
  int ready[2], exec_error[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return com::E_FAIL;
  core::UniqueFd ready_r(ready[0]), ready_w(ready[1]);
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
  pid_ = pid;
  ready_w.close();
  error_w.close();

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    ReapBy(pid_, Clock::now() + std::chrono::seconds(5));
    pid_ = -1;
    return exec_errno == ENOENT ? HRESULT_FILE_NOT_FOUND : com::E_FAIL;
  }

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

com::HRESULT CameraProcess::Exited(const std::string& clsid_text) {
  // The host closes its end only by exiting; give it a moment to do so.
  if (!ReapBy(pid_, Clock::now() + std::chrono::seconds(2))) {
    End();
    return com::E_FAIL;
  }
  pid_ = -1;
  return ClassRegistered(clsid_text) ? com::E_FAIL : REGDB_E_CLASSNOTREG;
}

com::HRESULT CameraProcess::Check() {
  if (pid_ < 0) return com::E_FAIL;
  pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
  if (r == 0) return com::S_OK;
  pid_ = -1;
  return ClassRegistered(clsid_text_) ? com::E_FAIL : REGDB_E_CLASSNOTREG;
}

void CameraProcess::End() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!ReapBy(pid_, Clock::now() + std::chrono::seconds(3))) {
    ::kill(pid_, SIGKILL);
    ReapBy(pid_, Clock::now() + std::chrono::seconds(3));
  }
  pid_ = -1;
}

}  // namespace platform::camera
