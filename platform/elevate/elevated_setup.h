// The one-time set-up that installs and registers the camera server, run as
// root: a fixed shell script, compiled in, started as
//   pkexec /bin/sh -c SCRIPT vx-setup ARGS...   (or sudo -n, or directly
//   when already root; with neither tool it is not started at all)
// Root takes no folder from the user: the install folder and the machine
// hive are the build's fixed folders, in the script's own text. The only
// arguments are the shipped server and registration tool, which root reads,
// and their digests, each its own argument. Before it changes anything the
// script checks every folder on the way to both fixed folders and all that
// is in them: no symlink, owned by root, writable by nobody else; otherwise
// it refuses and changes nothing; so too when the server or the tool is not
// a regular file (a link, a pipe, a device) or is larger than
// MAX_SOURCE_BYTES. It copies the server and the tool under temporary names
// into the install folder, checks their SHA-256, renames them into place and
// registers the server with the checked copy of the tool, in the fixed
// machine hive only (the user's own hive is the studio's to write); when
// that fails, the server and tool that were in place before are put back.
// Then it opens the firewall for the LAN.
// Blocking; call from one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::elevate {

inline constexpr const char* SERVER_FILE_NAME = "libvx_vcam_com.so";
// The checked copy of the registration tool in the install folder.
inline constexpr const char* REGSVR_FILE_NAME = "vx-regsvr";
// The script prints this line once it runs with the rights it needs.
inline constexpr const char* AUTHORISED_LINE = "authorised";

// The build's fixed folders.
extern const char* const INSTALL_DIR;
extern const char* const MACHINE_HIVE_DIR;
// The largest server or tool the set-up copies.
inline constexpr long long MAX_SOURCE_BYTES = 256LL << 20;
// The script's exit codes: below FIRST_CODE_AFTER_REGISTRATION it stopped
// before the server was registered, with the server and tool of before in
// place (NOT_A_PLAIN_FILE_CODE: the server or tool is not a regular file
// within the cap, and REFUSED_CODE: a folder on the way is not root's alone;
// both before anything changed); FIREWALL_CODE: registered, but the
// firewall could not be opened.
inline constexpr int NOT_A_PLAIN_FILE_CODE = 4;
inline constexpr int REFUSED_CODE = 10;
inline constexpr int FIRST_CODE_AFTER_REGISTRATION = 18;
inline constexpr int FIREWALL_CODE = 18;

struct SetUpArguments {
  std::filesystem::path source;  // the shipped server
  std::string source_sha256;     // its digest, 64 lower-case hex digits
  std::filesystem::path regsvr;  // the registration tool
  std::string regsvr_sha256;     // its digest, 64 lower-case hex digits
};

enum class Launcher { Direct, Pkexec, Sudo };

struct LaunchSettings {
  // None: directly when root, else pkexec when on PATH, else sudo -n when
  // on PATH, else no launcher.
  std::optional<Launcher> launcher;
  std::string pkexec = "pkexec";
  std::string sudo = "sudo";
  // Whether the set-up may run directly; none: whether this process is
  // root's.
  std::optional<bool> as_root;
  // How long to wait for the set-up once it is authorised.
  std::chrono::milliseconds wait{30'000};
};

struct SetUpOutcome {
  enum class Kind {
    Completed,     // exit 0
    Failed,        // the script stopped before registering; `code` is its
                   // exit code
    Unfinished,    // any other failure (a step after the registration, a
                   // signal): whether the server is registered tells
    TimedOut,      // still running after the wait; reaped later
    Cancelled,     // the prompt was dismissed (126)
    LaunchFailed,  // no launch; `code` is the error number or exit code
    NoLauncher,    // neither pkexec nor sudo, and not root: nothing ran
  };
  Kind kind;
  int code = 0;
};

// The script's text (for tests that run it by other means).
std::string_view SetUpScript();
// The launcher's program and arguments.
std::vector<std::string> SetUpCommand(const SetUpArguments& args,
                                      Launcher launcher,
                                      const LaunchSettings& settings);
// The launcher `settings` picks on this machine; none when there is none.
std::optional<Launcher> ChooseLauncher(const LaunchSettings& settings);

// For a system with no launcher: a command line for root's shell that
// copies the server `source` and the registration tool `regsvr` into the
// install folder and registers that copy in the machine hive, as the set-up
// does, but without its checks of the folders and files and without the
// firewall. Every path in it is quoted for the shell.
std::string RootSetUpCommand(const std::filesystem::path& source,
                             const std::filesystem::path& regsvr);
// `text` as one word of a shell command line: as it is when it holds only
// characters the shell takes literally, else in single quotes.
std::string ShellQuoted(std::string_view text);

SetUpOutcome RunElevatedSetUp(const SetUpArguments& args,
                              const LaunchSettings& settings = {});

}  // namespace platform::elevate
