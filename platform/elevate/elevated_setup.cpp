#include "platform/elevate/elevated_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/common/file_io.h"

namespace platform::elevate {

namespace {

using Clock = std::chrono::steady_clock;

// $1 install folder, $2 ring folder or '', $3 source, $4 its SHA-256,
// $5 registration tool, $6 its SHA-256, $7 machine hive or '', $8 user
// hive or ''. Exit codes 2..99 only: 126 and 127 belong to the launcher.
// The originals stay writable by the user: both files are copied into the
// root-owned folder and checked there before they are renamed into place,
// and only the checked copy of the tool runs.
constexpr std::string_view kScript = R"SH(set -u
[ "$#" -eq 8 ] || exit 2
install_dir=$1 ring_dir=$2 source=$3 digest=$4 regsvr=$5 regsvr_digest=$6
for d in "$digest" "$regsvr_digest"; do
  case $d in
    *[!0-9a-f]*) exit 3 ;;
  esac
  [ "${#d}" -eq 64 ] || exit 3
done
printf 'authorised\n'
exec 1>&2
umask 022
if [ -n "$7" ]; then VX_REGISTRY_MACHINE_DIR=$7; export VX_REGISTRY_MACHINE_DIR; fi
if [ -n "$8" ]; then VX_REGISTRY_USER_DIR=$8; export VX_REGISTRY_USER_DIR; fi
server=libvx_vcam_com
tool=vx-regsvr
mkdir -p -- "$install_dir" || exit 10
chown root:root -- "$install_dir" || exit 11
chmod 0755 -- "$install_dir" || exit 11
if [ -n "$ring_dir" ]; then
  mkdir -p -- "$ring_dir" || exit 12
  chmod 1777 -- "$ring_dir" || exit 12
  rm -f -- "$ring_dir/$server"*.so 2>/dev/null
fi
rm -f -- "$install_dir/$server".old.*.so 2>/dev/null
tmp=$(mktemp -- "$install_dir/.$server.XXXXXX") || exit 13
cp -- "$source" "$tmp" || { rm -f -- "$tmp"; exit 14; }
got=$(sha256sum < "$tmp") || { rm -f -- "$tmp"; exit 15; }
[ "${got%% *}" = "$digest" ] || { rm -f -- "$tmp"; exit 15; }
tool_tmp=$(mktemp -- "$install_dir/.$tool.XXXXXX") || { rm -f -- "$tmp"; exit 13; }
cp -- "$regsvr" "$tool_tmp" || { rm -f -- "$tmp" "$tool_tmp"; exit 14; }
got=$(sha256sum < "$tool_tmp") || { rm -f -- "$tmp" "$tool_tmp"; exit 19; }
[ "${got%% *}" = "$regsvr_digest" ] || { rm -f -- "$tmp" "$tool_tmp"; exit 19; }
{ chown root:root -- "$tmp" "$tool_tmp" && chmod 0644 -- "$tmp" && chmod 0755 -- "$tool_tmp"; } ||
  { rm -f -- "$tmp" "$tool_tmp"; exit 16; }
mv -f -- "$tool_tmp" "$install_dir/$tool" || { rm -f -- "$tmp" "$tool_tmp"; exit 16; }
if [ -e "$install_dir/$server.so" ]; then
  mv -f -- "$install_dir/$server.so" "$install_dir/$server.old.$(date +%s).so" 2>/dev/null
fi
mv -f -- "$tmp" "$install_dir/$server.so" || { rm -f -- "$tmp"; exit 16; }
"$install_dir/$tool" -s "$install_dir/$server.so" || exit 17
if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q '^Status: active'; then
  ufw allow proto udp to any port 48291:48292 comment 'Vantorelix Studio LAN' || exit 18
elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
  { firewall-cmd --permanent --add-port=48291-48292/udp && firewall-cmd --reload; } || exit 18
fi
exit 0
)SH";

bool OnPath(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (dir.empty()) continue;
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

SetUpOutcome FromStatus(int status, Launcher launcher) {
  if (WIFSIGNALED(status))
    return {SetUpOutcome::Kind::Failed, 128 + WTERMSIG(status)};
  int code = WEXITSTATUS(status);
  if (code == 0) return {SetUpOutcome::Kind::Completed, 0};
  if (launcher != Launcher::Direct && code == 126)
    return {SetUpOutcome::Kind::Cancelled, code};
  if (code == 127) return {SetUpOutcome::Kind::LaunchFailed, code};
  // sudo -n ends with 1 when it would need a password.
  if (launcher == Launcher::Sudo && code == 1)
    return {SetUpOutcome::Kind::LaunchFailed, code};
  return {SetUpOutcome::Kind::Failed, code};
}

}  // namespace

std::string_view SetUpScript() { return kScript; }

std::vector<std::string> SetUpCommand(const SetUpArguments& a,
                                      Launcher launcher,
                                      const LaunchSettings& settings) {
  std::vector<std::string> cmd;
  if (launcher == Launcher::Pkexec) cmd.push_back(settings.pkexec);
  if (launcher == Launcher::Sudo) {
    cmd.push_back(settings.sudo);
    cmd.push_back("-n");
    cmd.push_back("--");
  }
  cmd.insert(cmd.end(), {"/bin/sh", "-c", std::string(kScript), "vx-setup",
                         a.install_dir.string(),
                         a.ring_dir ? a.ring_dir->string() : "",
                         a.source.string(), a.source_sha256, a.regsvr.string(),
                         a.regsvr_sha256,
                         a.machine_hive ? a.machine_hive->string() : "",
                         a.user_hive ? a.user_hive->string() : ""});
  return cmd;
}

Launcher ChooseLauncher(const LaunchSettings& settings) {
  if (settings.launcher) return *settings.launcher;
  if (::geteuid() == 0) return Launcher::Direct;
  if (OnPath(settings.pkexec)) return Launcher::Pkexec;
  return Launcher::Sudo;
}

SetUpOutcome RunElevatedSetUp(const SetUpArguments& args,
                              const LaunchSettings& settings) {
  const Launcher launcher = ChooseLauncher(settings);
  std::vector<std::string> cmd = SetUpCommand(args, launcher, settings);
  std::vector<char*> argv;
  for (auto& s : cmd) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], exec_error[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return {SetUpOutcome::Kind::LaunchFailed, errno};
  core::UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(exec_error, O_CLOEXEC) != 0)
    return {SetUpOutcome::Kind::LaunchFailed, errno};
  core::UniqueFd error_r(exec_error[0]), error_w(exec_error[1]);

  pid_t pid = ::fork();
  if (pid < 0) return {SetUpOutcome::Kind::LaunchFailed, errno};
  if (pid == 0) {
    ::dup2(out_w.get(), STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    int e = errno;
    (void)!::write(error_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  out_w.close();
  error_w.close();

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    return {SetUpOutcome::Kind::LaunchFailed, exec_errno};
  }

  // The prompt takes as long as the user does; the wait starts once the
  // script runs, or ends when the launcher gives up without it.
  std::string line;
  char c;
  while (line.size() < 256) {
    n = ::read(out_r.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  const auto deadline = Clock::now() + settings.wait;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return FromStatus(status, launcher);
    if (r < 0 && errno != EINTR) return {SetUpOutcome::Kind::Failed, errno};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {SetUpOutcome::Kind::TimedOut, 0};
}

}  // namespace platform::elevate
