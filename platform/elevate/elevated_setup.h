// The one-time set-up that installs and registers the camera server, run as
// root: a fixed shell script, compiled in, started as
//   pkexec /bin/sh -c SCRIPT vx-setup ARGS...   (or sudo -n, or directly
//   when already root)
// Every folder, path, digest and prefix goes as its own argument; nothing is
// spliced into the script's text. The script copies the server and the
// registration tool under temporary names into the root-owned install
// folder, checks their SHA-256, and only then renames them into place and
// registers the server with the checked copy of the tool.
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

struct SetUpArguments {
  std::filesystem::path install_dir;  // made root:root 0755
  // The folder shared with the camera (made 1777); none: left alone.
  std::optional<std::filesystem::path> ring_dir;
  std::filesystem::path source;  // the shipped server
  std::string source_sha256;     // its digest, 64 lower-case hex digits
  std::filesystem::path regsvr;  // the registration tool
  std::string regsvr_sha256;     // its digest, 64 lower-case hex digits
  // Redirected hives (tests); none: the tool's defaults.
  std::optional<std::filesystem::path> machine_hive;
  std::optional<std::filesystem::path> user_hive;
};

enum class Launcher { Direct, Pkexec, Sudo };

struct LaunchSettings {
  // None: directly when root, else pkexec when on PATH, else sudo -n.
  std::optional<Launcher> launcher;
  std::string pkexec = "pkexec";
  std::string sudo = "sudo";
  // How long to wait for the set-up once it is authorised.
  std::chrono::milliseconds wait{30'000};
};

struct SetUpOutcome {
  enum class Kind {
    Completed,     // exit 0
    Failed,        // the script's own failure; `code` is its exit code
    Cancelled,     // the prompt was dismissed (126)
    LaunchFailed,  // no launch; `code` is the error number or exit code
    TimedOut,      // still running after the wait; reaped later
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
// The launcher `settings` picks on this machine.
Launcher ChooseLauncher(const LaunchSettings& settings);

SetUpOutcome RunElevatedSetUp(const SetUpArguments& args,
                              const LaunchSettings& settings = {});

}  // namespace platform::elevate
