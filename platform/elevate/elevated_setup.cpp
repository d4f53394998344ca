/*
 * Installs and registers a server library by running a compiled-in shell script as root, then
 * reports how that ended. RunElevatedSetUp drives it: ChooseLauncher picks the way to root,
 * SetUpCommand builds the argument list around the script's text, a forked child executes it, and
 * FromStatus turns the wait status into an outcome. Two things tie the script to the C++ code and
 * must change on both sides together: the line it prints once it has its rights, which starts the
 * timed wait, and its exit codes, whose ranges FromStatus tests. RootSetUpCommand stands apart: it
 * runs nothing and returns a command line as text, built with ShellQuoted.
 */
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

// Set by the build as string literals. Script() puts both folders between single quotes without
// escaping them, so neither may contain a single quote.
const char* const INSTALL_DIR = VX_INSTALL_DIR;
const char* const MACHINE_HIVE_DIR = VX_MACHINE_HIVE_DIR;

namespace {

using Clock = std::chrono::steady_clock;

// $1 source, $2 its SHA-256, $3 registration tool, $4 its SHA-256. The
// fixed folders and the size cap come first, in the script's text (the
// build allows only plain characters in the folders). Exit codes 2..99
// only: 126 and 127 belong to the launcher; below 18 nothing is
// registered, and the server and tool in place before are in place after.
// The originals stay writable by the user: both files are copied into the
// root-owned folder and checked there before they are renamed into place,
// and only the checked copy of the tool runs, with an environment of the
// script's own: the machine hive is the fixed one, and the server's
// registration in a user hive goes to a scratch folder, dropped after.
constexpr std::string_view kScriptBody = R"SH(
set -u
[ "$#" -eq 4 ] || exit 2
source=$1 digest=$2 regsvr=$3 regsvr_digest=$4
for d in "$digest" "$regsvr_digest"; do
  case $d in
    *[!0-9a-f]*) exit 3 ;;
  esac
  [ "${#d}" -eq 64 ] || exit 3
done
printf 'authorised\n'
exec 1>&2
umask 022
server=libvx_vcam_com
tool=vx-regsvr
# Root reads for the user only a regular file, not a link, within the cap:
# a pipe would hold the set-up, a device fill the disk.
within_cap() {
  size=$(stat -c %s -- "$1") || return 1
  [ "$size" -le "$cap" ]
}
plain_file() {
  [ -f "$1" ] && [ ! -L "$1" ] && within_cap "$1"
}
{ plain_file "$source" && plain_file "$regsvr"; } || exit 4
# The same holds for what is read, should the name change meanwhile: no
# link is followed, no writer waited for, nothing past the cap copied.
copy() {
  dd if="$1" of="$2" iflag=nofollow,nonblock,count_bytes count=$((cap + 1)) \
    bs=65536 status=none && within_cap "$2"
}
# A folder root may act in: a real folder, owned by root, writable by no one
# else.
trusted() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  m=$(stat -c '%u %a' -- "$1") || return 1
  [ "${m%% *}" = 0 ] && [ $((0${m#* } & 022)) -eq 0 ]
}
# Checks each folder from / down to $1 that exists, and when $1 does,
# everything in it. Changes nothing.
check_path() {
  trusted / || return 1
  p='' rest=${1#/}
  while [ -n "$rest" ]; do
    p=$p/${rest%%/*}
    case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac
    [ -e "$p" ] || [ -L "$p" ] || return 0
    trusted "$p" || return 1
  done
  bad=$(find "$p" -mindepth 1 \( -type l -o ! -user 0 -o -perm /022 \) \
    -print -quit) || return 1
  [ -z "$bad" ]
}
# Makes the missing folders down to $1, one level at a time.
make_path() {
  p='' rest=${1#/}
  while [ -n "$rest" ]; do
    p=$p/${rest%%/*}
    case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac
    if [ ! -e "$p" ] && [ ! -L "$p" ]; then mkdir -m 0755 -- "$p" || return 1; fi
    trusted "$p" || return 1
  done
}
{ check_path "$install_dir" && check_path "$hive"; } || exit 10
{ make_path "$install_dir" && make_path "$hive"; } || exit 10
chmod 0755 -- "$install_dir" || exit 11
tool_prev=$install_dir/.$tool.prev
rm -f -- "$install_dir/$server".old.*.so "$tool_prev" 2>/dev/null
tmp=$(mktemp -- "$install_dir/.$server.XXXXXX") || exit 13
copy "$source" "$tmp" || { rm -f -- "$tmp"; exit 14; }
got=$(sha256sum < "$tmp") || { rm -f -- "$tmp"; exit 15; }
[ "${got%% *}" = "$digest" ] || { rm -f -- "$tmp"; exit 15; }
tool_tmp=$(mktemp -- "$install_dir/.$tool.XXXXXX") || { rm -f -- "$tmp"; exit 13; }
copy "$regsvr" "$tool_tmp" || { rm -f -- "$tmp" "$tool_tmp"; exit 14; }
got=$(sha256sum < "$tool_tmp") || { rm -f -- "$tmp" "$tool_tmp"; exit 15; }
[ "${got%% *}" = "$regsvr_digest" ] || { rm -f -- "$tmp" "$tool_tmp"; exit 15; }
# From here a failure puts back the server and tool that were in place (or
# none, where there was none), so the camera is as it was: the previous
# ones keep a second name until the new ones are registered.
old= old_tool= tool_placed= server_placed=
# $1 set once the new file is in place, $2 the previous one's second name
# (empty: there was none), $3 the place.
put_back() {
  if [ -n "$1" ]; then
    if [ -n "$2" ]; then mv -f -- "$2" "$3"; else rm -f -- "$3"; fi
  elif [ -n "$2" ]; then rm -f -- "$2"; fi
}
back() {
  rm -f -- "$tmp" "$tool_tmp"
  put_back "$server_placed" "$old" "$install_dir/$server.so"
  put_back "$tool_placed" "$old_tool" "$install_dir/$tool"
  exit "$1"
}
{ chmod 0644 -- "$tmp" && chmod 0755 -- "$tool_tmp"; } || back 16
if [ -e "$install_dir/$tool" ]; then
  ln -- "$install_dir/$tool" "$tool_prev" || back 16
  old_tool=$tool_prev
fi
mv -f -- "$tool_tmp" "$install_dir/$tool" || back 16
tool_placed=1
if [ -e "$install_dir/$server.so" ]; then
  aside=$install_dir/$server.old.$(date +%s).so
  ln -- "$install_dir/$server.so" "$aside" || back 16
  old=$aside
fi
mv -f -- "$tmp" "$install_dir/$server.so" || back 16
server_placed=1
scratch=$(mktemp -d -- "$install_dir/.user-hive.XXXXXX") || back 17
env -i PATH="${PATH:-/usr/sbin:/usr/bin:/sbin:/bin}" \
  VX_REGISTRY_MACHINE_DIR="$hive" VX_REGISTRY_USER_DIR="$scratch" \
  "$install_dir/$tool" -s "$install_dir/$server.so"
registered=$?
rm -rf -- "$scratch"
[ "$registered" -eq 0 ] || back 17
rm -f -- "$tool_prev"

# The firewall, for the studio's ports, from the LAN only. Rules of an
# earlier set-up go first: the older name's, and the same name's open to
# every address.
rule='Vantorelix Studio LAN'
older='Vantorelix QUIC Video Receiver (UDP 48291-48292)'
if command -v ufw >/dev/null 2>&1 &&
   LC_ALL=C ufw status 2>/dev/null | grep -q '^Status: active'; then
  numbers=$(LC_ALL=C ufw status numbered | awk -v older="# $older" -v rule="# $rule" '
    function ends(s, t) { return length(s) >= length(t) && substr(s, length(s) - length(t) + 1) == t }
    /^\[ *[0-9]+\]/ {
      s = $0; sub(/[ \t]+$/, "", s)
      if (ends(s, older) || (ends(s, rule) && s ~ /ALLOW IN +Anywhere( \(v6\))? +#/)) {
        sub(/^\[ */, "", s); sub(/\].*/, "", s); print s
      }
    }' | sort -rn) || exit 18
  # From the last, so that the numbers before it stay.
  for n in $numbers; do ufw --force delete "$n" >/dev/null || exit 18; done
  nets='10.0.0.0/8 172.16.0.0/12 192.168.0.0/16'
  if grep -q '^IPV6=yes' /etc/default/ufw 2>/dev/null; then
    nets="$nets fc00::/7 fe80::/10"
  fi
  # ufw skips a rule it has already.
  for net in $nets; do
    ufw allow proto udp from "$net" to any port 48291:48292 comment "$rule" >/dev/null || exit 18
  done
elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
  service=vantorelix-studio-lan
  # An earlier set-up opened the ports in the default zone, public or not.
  zone=$(firewall-cmd --get-default-zone) || exit 18
  if firewall-cmd --permanent --zone="$zone" --query-port=48291-48292/udp >/dev/null 2>&1; then
    firewall-cmd --permanent --zone="$zone" --remove-port=48291-48292/udp >/dev/null || exit 18
  fi
  if ! firewall-cmd --permanent --info-service="$service" >/dev/null 2>&1; then
    { firewall-cmd --permanent --new-service="$service" &&
      firewall-cmd --permanent --service="$service" --set-short="$rule" &&
      firewall-cmd --permanent --service="$service" --add-port=48291-48292/udp; } >/dev/null ||
      exit 18
  fi
  # The zones of the LAN's interfaces; the public and untrusting ones get
  # nothing.
  zones=$(LC_ALL=C firewall-cmd --get-active-zones | awk '
    /^[^ \t]/ { zone = $1 } /^[ \t]+interfaces:/ { print zone }') || exit 18
  for zone in $zones; do
    case $zone in public|external|dmz|block|drop) continue ;; esac
    firewall-cmd --permanent --zone="$zone" --query-service="$service" >/dev/null 2>&1 ||
      firewall-cmd --permanent --zone="$zone" --add-service="$service" >/dev/null || exit 18
  done
  firewall-cmd --reload >/dev/null || exit 18
fi
exit 0
)SH";

// Puts the build's values in front of the script body as shell assignments on one line; the body's
// raw string begins with a newline, which ends that line. The cap becomes a plain byte count, 256
// << 20 = 268435456, which the script compares with file sizes and raises by one as dd's copy
// limit, so that a file that has grown past the cap shows as too large. The text is built on the
// first call and kept for the life of the process, so a view of it stays valid.
const std::string& Script() {
  static const std::string script =
      std::string("install_dir='") + INSTALL_DIR + "' hive='" + MACHINE_HIVE_DIR +
      "' cap=" + std::to_string(MAX_SOURCE_BYTES) + std::string(kScriptBody);
  return script;
}

// Looks a program up much as execvp will later, so that a launcher is chosen only where one can be
// found. A name with a slash is a path already and is tested as it stands, without PATH.
bool OnPath(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  // An unset PATH falls back to two usual folders; one that is set but empty gives no folder to
  // try, and the answer is false.
  std::string_view rest = path ? path : "/usr/bin:/bin";
  // Takes one folder off the front each time round. "/usr/bin:/bin" gives "/usr/bin" and leaves
  // "/bin"; that has no colon, so it is taken whole and the rest becomes empty, which ends the
  // loop.
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    // An empty entry traditionally means the current folder; it is passed over, so a program lying
    // there does not count as found.
    if (dir.empty()) continue;
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Maps a wait status to an outcome; the order of the tests matters, since the launcher's own codes
// must be picked out before the script's range is tested. With Pkexec, 126 is Cancelled, 10 is
// Failed and 18 is Unfinished. With Direct, 126 has no special meaning and falls through to
// Unfinished.
SetUpOutcome FromStatus(int status, Launcher launcher) {
  // Tested first because WEXITSTATUS means nothing for a process killed by a signal. The code
  // follows the shell's custom: signal 9 is reported as 137.
  if (WIFSIGNALED(status))
    return {SetUpOutcome::Kind::Unfinished, 128 + WTERMSIG(status)};
  int code = WEXITSTATUS(status);
  if (code == 0) return {SetUpOutcome::Kind::Completed, 0};
  if (launcher != Launcher::Direct && code == 126)
    return {SetUpOutcome::Kind::Cancelled, code};
  if (code == 127) return {SetUpOutcome::Kind::LaunchFailed, code};
  // sudo -n ends with 1 when it would need a password.
  if (launcher == Launcher::Sudo && code == 1)
    return {SetUpOutcome::Kind::LaunchFailed, code};
  // Codes 2 to 17 mean the script stopped before the registration held, with the earlier files in
  // place. What is left, 18 and above or a 1 from a launcher other than sudo, does not tell
  // whether the server is registered, hence Unfinished.
  if (code >= 2 && code < FIRST_CODE_AFTER_REGISTRATION)
    return {SetUpOutcome::Kind::Failed, code};
  return {SetUpOutcome::Kind::Unfinished, code};
}

}  // namespace

// Views the static string inside Script(), so the caller may keep it without a copy.
std::string_view SetUpScript() { return Script(); }

std::vector<std::string> SetUpCommand(const SetUpArguments& a,
                                      Launcher launcher,
                                      const LaunchSettings& settings) {
  std::vector<std::string> cmd;
  // Direct adds no prefix, so the list then begins with /bin/sh itself.
  if (launcher == Launcher::Pkexec) cmd.push_back(settings.pkexec);
  if (launcher == Launcher::Sudo) {
    cmd.push_back(settings.sudo);
    cmd.push_back("-n");
    // Ends sudo's own options, so what follows is taken as the command.
    cmd.push_back("--");
  }
  // The word after the script's text becomes the shell's $0, so the four values after it are $1 to
  // $4, the count the script insists on. They need no quoting: each is an argument of its own and
  // is never parsed as shell text.
  cmd.insert(cmd.end(), {"/bin/sh", "-c", Script(), "vx-setup",
                         a.source.string(), a.source_sha256, a.regsvr.string(),
                         a.regsvr_sha256});
  return cmd;
}

// A launcher set by the caller wins and is not looked up; if it is missing, the failed exec
// reports that later. Root comes before the PATH search, so a root process is not sent through a
// prompt.
std::optional<Launcher> ChooseLauncher(const LaunchSettings& settings) {
  if (settings.launcher) return *settings.launcher;
  if (settings.as_root.value_or(::geteuid() == 0)) return Launcher::Direct;
  if (OnPath(settings.pkexec)) return Launcher::Pkexec;
  if (OnPath(settings.sudo)) return Launcher::Sudo;
  return std::nullopt;
}

// An empty text must not take the literal branch: it would vanish from the command line and shift
// the words after it. It comes out as a pair of quotes instead.
std::string ShellQuoted(std::string_view text) {
  constexpr std::string_view kLiteral =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./,+:@%";
  if (!text.empty() && text.find_first_not_of(kLiteral) == std::string_view::npos)
    return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string RootSetUpCommand(const std::filesystem::path& source,
                             const std::filesystem::path& regsvr) {
  // The install folder stays unquoted here because file names are still to be joined to it; each
  // full path is then quoted as one word. The hive is used whole, so it is quoted at once.
  const std::string install = INSTALL_DIR, hive = ShellQuoted(MACHINE_HIVE_DIR);
  const std::string server = ShellQuoted(install + "/" + SERVER_FILE_NAME);
  const std::string tool = ShellQuoted(install + "/" + REGSVR_FILE_NAME);
  // install replaces a file by a new one, so a server still mapped
  // somewhere keeps its bytes. The tool runs with nothing of the caller's
  // environment: no user's hive gets root's files.
  return "install -d -m 0755 " + ShellQuoted(install) + " " + hive +
         " && install -m 0644 " + ShellQuoted(source.string()) + " " + server +
         " && install -m 0755 " + ShellQuoted(regsvr.string()) + " " + tool +
         " && env -i VX_REGISTRY_MACHINE_DIR=" + hive + " " + tool + " -s " + server;
}

SetUpOutcome RunElevatedSetUp(const SetUpArguments& args,
                              const LaunchSettings& settings) {
  const std::optional<Launcher> chosen = ChooseLauncher(settings);
  if (!chosen) return {SetUpOutcome::Kind::NoLauncher, 0};
  const Launcher launcher = *chosen;
  // Must outlive argv, which points into these strings; changing the list after argv is filled
  // would leave those pointers dangling.
  std::vector<std::string> cmd = SetUpCommand(args, launcher, settings);
  std::vector<char*> argv;
  for (auto& s : cmd) argv.push_back(s.data());
  argv.push_back(nullptr);

  // One pipe carries the script's first line, the other the error number of a failed exec.
  // Close-on-exec makes the second work: a successful exec closes the child's write end, and the
  // parent reads end of file. The dup2 copy on standard output does not inherit the flag, so the
  // script keeps it.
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
    // Saved at once, since the write may change errno.
    int e = errno;
    (void)!::write(error_w.get(), &e, sizeof e);
    ::_exit(127);
  }
  // The parent gives up its own write ends before reading; while it held them, neither pipe would
  // reach end of file and a read could block for good.
  out_w.close();
  error_w.close();

  int exec_errno = 0;
  ssize_t n;
  do {
    // Blocks until the child has either started the program (0 bytes) or sent a whole int because
    // it could not.
    n = ::read(error_r.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);
    // The child has been reaped just above, as nothing will wait for it after this return.
    return {SetUpOutcome::Kind::LaunchFailed, exec_errno};
  }

  // The prompt takes as long as the user does; the wait starts once the
  // script runs, or ends when the launcher gives up without it.
  std::string line;
  char c;
  // Reads one byte at a time up to the newline. End of output, a read error or 256 characters also
  // end the loop, so a launcher that exits without running the script does not hold the caller
  // here.
  while (line.size() < 256) {
    n = ::read(out_r.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  // Counted from here, so time spent at a password prompt is not charged against the wait; the
  // steady clock keeps a change of the system time from stretching or cutting it.
  const auto deadline = Clock::now() + settings.wait;
  for (;;) {
    int status = 0;
    // Returns 0 while the child still runs. The status is asked for before the deadline is tested,
    // so a child that has already ended is reported as such even when the wait is zero.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return FromStatus(status, launcher);
    // The child can no longer be waited for, so its exit status is unknown; the code here is an
    // error number, not one of the script's.
    if (r < 0 && errno != EINTR) return {SetUpOutcome::Kind::Failed, errno};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The set-up is left running rather than stopped halfway. The detached thread reaps it when it
  // ends, so no zombie stays behind; it holds its own copy of pid, because this function will have
  // returned by then.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {SetUpOutcome::Kind::TimedOut, 0};
}

}  // namespace platform::elevate
