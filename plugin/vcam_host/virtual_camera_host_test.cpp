/*
 * Drives the camera host against real files, a file-backed registry hive and shell scripts acting
 * as the privilege launcher, then checks the status, HRESULT or text it returns. The fixture
 * builds a private folder tree for each test and points the hive variables at it, so a test
 * registers a server by writing a key and ships one by copying files into its executable folder.
 * Scripts leave marker files that show whether, and with which arguments, they ran. The tests that
 * install for real need root and their own system folders, and skip or return early without them.
 */
#include "plugin/vcam_host/virtual_camera_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/elevate/setup_test_support.h"
#include "platform/registry/registry_hive.h"
#include "plugin/ring/frame_ring_writer.h"
#include "plugin/ring/ring_test_support.h"
#include "vcam/server/server_keys.h"

namespace vx_texture {
namespace {

namespace fs = std::filesystem;
using platform::elevate::Launcher;

// These texts are compared whole with what the host returns, so a change of wording there has to
// be made here too.
const std::string kUnsupported =
    "Windows 11 MFCreateVirtualCamera unavailable on this OS.";
const std::string kSetupRequired =
    "One-time Virtual Camera driver setup required.";
const std::string kUpdate =
    "Virtual Camera driver update available (1080p60 & security updates).";
const std::string kUpToDate = "Virtual Camera driver up to date.";
const std::string kIncomplete =
    "HKLM COM registration did not complete. Run "
    "tools\\register_windows_vcam.ps1 as Administrator.";

// Resolving the link gives the test binary's own folder whatever the working directory is. The
// server, the registration tool and the camera library are copied from here, so they must be built
// into that folder.
fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Replaces an existing file whole. The parent folder must exist already, and bytes after an
// embedded NUL are written too.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A script standing in for a launcher.
fs::path WriteScript(const fs::path& p, const std::string& body) {
  WriteFile(p, "#!/bin/sh\n" + body);
  // Sets the mode to exactly 0700; without the execute bit the script could not be started as a
  // launcher.
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Own hives, ring and executable folder for each test.
class VirtualCameraHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sibling of the ring's folder: for a ring in /tmp/r this is /tmp/r-host. Removing it in
    // TearDown therefore leaves the ring's files alone.
    root_ = ring_.program_data().parent_path() /
            (ring_.program_data().filename().string() + "-host");
    fs::create_directories(root_);
    // Sets 0755 explicitly, whatever the umask made of the new folder.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    // Kept as a member because tests delete this folder to get back to "nothing registered".
    machine_ = root_ / "machine";
    ::setenv(platform::registry::MACHINE_HIVE_ENV, machine_.c_str(), 1);
    ::setenv(platform::registry::USER_HIVE_ENV, (root_ / "user").c_str(), 1);
    // Starts empty, so no server counts as shipped until a test puts one here. Without this
    // setting the host would look beside the test binary, where the real server lies.
    exe_dir_ = root_ / "exe";
    fs::create_directories(exe_dir_);
    settings_.executable_dir = exe_dir_;
  }
  void TearDown() override {
    ::unsetenv(platform::registry::MACHINE_HIVE_ENV);
    ::unsetenv(platform::registry::USER_HIVE_ENV);
    // With an error code, a failed removal does not throw out of the clean-up.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Writes the machine hive only. The value with the empty name is the key's default value and
  // holds the server's path; a later call replaces it. A failed write marks the test as failed but
  // returns from this helper alone.
  void Register(const std::string& path) {
    auto hive = platform::registry::RegistryHive::machine();
    ASSERT_TRUE(hive.write_key(vantorelix::winmf::ServerKeyPath(),
                               {{"", path}, {"ThreadingModel", "Both"}}));
  }
  // The real server and registration tool next to the "executable".
  void ShipServer() {
    // Copying onto an existing file throws, so the folder must hold neither file when this is
    // called; a test that ships once per row empties the folder first.
    fs::copy_file(BinDir() / kShippedServerName, exe_dir_ / kShippedServerName);
    // A copy: the set-up reads no file through a link.
    fs::copy_file(BinDir() / kRegistrationToolName, exe_dir_ / kRegistrationToolName);
  }
  // Built from a fixed folder, not from root_, so TearDown does not remove it. Tests look at it
  // only after InOwnSystemFolders has returned true.
  static fs::path InstalledServer() {
    return fs::path(platform::elevate::INSTALL_DIR) / kShippedServerName;
  }
  // In the test's own system folders: the hive the set-up writes is the
  // one the host reads.
  bool InOwnSystemFolders() {
    // On false the hive variable is still set and the caller returns at once.
    if (!platform::elevate::testing::InOwnSystemFolders()) return false;
    ::unsetenv(platform::registry::MACHINE_HIVE_ENV);
    // The member has to follow the switch, or deleting machine_ would clear a hive that is no
    // longer in use. The user hive stays under root_.
    machine_ = platform::registry::DEFAULT_MACHINE_HIVE_DIR;
    return true;
  }
  // None when the key cannot be read. Comparing this with a key's values then fails, so the tests
  // need no separate check that the key exists.
  std::optional<platform::registry::KeyValues> UserRegistration() const {
    auto values =
        platform::registry::RegistryHive::user().read_key(vantorelix::winmf::ServerKeyPath());
    if (!values) return std::nullopt;
    return *values;
  }

  plugin::ring::testing::PrivateRing ring_;
  fs::path root_, machine_, exe_dir_;
  VirtualCameraHostSettings settings_;
};

TEST(Sha256OfFileTest, DigestOfAFileAndFailureForWhatCannotBeReadWhole) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("vx-sha-" + std::to_string(getpid()));
  fs::create_directories(dir);
  WriteFile(dir / "abc", "abc");
  auto d = Sha256OfFile(dir / "abc");
  ASSERT_TRUE(d);
  // The published SHA-256 test value for "abc", which also fixes the hex form: lower case, 64
  // characters.
  EXPECT_EQ(Sha256Hex(*d),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one block: every block counts.
  WriteFile(dir / "big", std::string(40'000, 'x'));
  // Both files are 40,000 bytes long and differ in the last byte alone, so a digest that left out
  // the tail would come out equal for the two.
  WriteFile(dir / "big2", std::string(39'999, 'x') + "y");
  EXPECT_NE(Sha256OfFile(dir / "big"), Sha256OfFile(dir / "big2"));
  EXPECT_FALSE(Sha256OfFile(dir / "missing"));
  // A read that fails (a folder opens but cannot be read) is no digest.
  EXPECT_FALSE(Sha256OfFile(dir));
  fs::remove_all(dir);
}

TEST_F(VirtualCameraHostTest, StatusTable) {
  const fs::path shipped = exe_dir_ / kShippedServerName;
  const fs::path same = root_ / "installed" / "same.so";
  const fs::path other = root_ / "installed" / "other.so";
  // Lies under the ring's data folder. The contents equal the shipped file, so only the location
  // can make the host ask for an update.
  const fs::path legacy = ring_.program_data() / "Vantorelix" / "old.so";
  fs::create_directories(same.parent_path());
  fs::create_directories(legacy.parent_path());
  // The older server has the same length as the shipped one, 9 bytes, and differs in one digit, so
  // comparing sizes would not tell them apart.
  WriteFile(shipped, "server v2");
  WriteFile(same, "server v2");
  WriteFile(other, "server v1");
  WriteFile(legacy, "server v2");

  struct Case {
    const char* what;
    std::string library;
    std::optional<std::string> registered;  // none: no key
    bool remove_shipped;
    VirtualCameraDriverStatus want;
  };
  const std::string api = platform::camera::API_LIBRARY;
  // Going by the rows, the first flag says the API exists, the second that the key names an
  // existing file, the third that a set-up or update is due. The API is decided first: the first
  // two rows have a good registration and still want false for the second flag. With no shipped
  // file there is nothing to compare with, so the last row counts the registered server as
  // current.
  const Case cases[] = {
      {"library without the entry", "libm.so.6", same.string(), false,
       {false, false, false, kUnsupported}},
      {"no library", "libvx-no-such-library.so", same.string(), false,
       {false, false, false, kUnsupported}},
      {"no key", api, std::nullopt, false, {true, false, true, kSetupRequired}},
      {"empty path", api, "", false, {true, false, true, kSetupRequired}},
      {"missing file", api, (root_ / "gone.so").string(), false,
       {true, false, true, kSetupRequired}},
      {"identical", api, same.string(), false, {true, true, false, kUpToDate}},
      {"quoted", api, "\"" + same.string() + "\"", false,
       {true, true, false, kUpToDate}},
      {"differs", api, other.string(), false, {true, true, true, kUpdate}},
      {"under ProgramData, identical", api, legacy.string(), false,
       {true, true, true, kUpdate}},
      {"shipped file missing", api, other.string(), true,
       {true, true, false, kUpToDate}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the key of the row before, so that a row without a registration really has none.
    fs::remove_all(machine_);
    if (c.registered) Register(*c.registered);
    if (c.remove_shipped) fs::remove(shipped);
    VirtualCameraHostSettings s = settings_;
    s.api_library = c.library;
    // A new host for each row, because the library name is handed over with the settings.
    VirtualCameraHost host(s);
    EXPECT_EQ(host.GetVirtualCameraDriverStatus(), c.want);
    // Puts the file back so that the order of the rows does not matter.
    if (c.remove_shipped) WriteFile(shipped, "server v2");
  }
}

TEST_F(VirtualCameraHostTest, RegisteredPathIsCutAtNulAndAtPathMax) {
  // Built before the first registration and used throughout: the path is read from the hive again
  // at each call, not remembered.
  VirtualCameraHost host(settings_);
  Register("/a/b.so");
  EXPECT_EQ(host.ReadRegisteredServerPath(), fs::path("/a/b.so"));
  Register("\"/a/c.so\"");
  EXPECT_EQ(host.ReadRegisteredServerPath(), fs::path("/a/c.so"));
  // The explicit length, 7 for the path, 1 for the NUL and 4 for the tail, keeps the bytes after
  // the NUL. Without it the string would end at the NUL and the cut would not be tested.
  Register(std::string("/a/d.so\0tail", 12));
  EXPECT_EQ(host.ReadRegisteredServerPath(), fs::path("/a/d.so"));
  // Nothing is left once the quotes are taken off, which counts as no registration.
  Register("\"\"");
  EXPECT_FALSE(host.ReadRegisteredServerPath());
  // One slash and PATH_MAX + 10 letters make PATH_MAX + 11 characters. With a PATH_MAX of 4096
  // that is 4107, cut to 4096; an overlong path is shortened, not refused.
  Register("/" + std::string(PATH_MAX + 10, 'x'));
  auto cut = host.ReadRegisteredServerPath();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->string().size(), std::size_t{PATH_MAX});
  fs::remove_all(machine_);
  EXPECT_FALSE(host.ReadRegisteredServerPath());
  EXPECT_FALSE(host.IsComServerRegistered());
}

TEST_F(VirtualCameraHostTest, PathNextToExecutableUsesTheProgramsFolder) {
  // Built with default settings, not the fixture's, so the host has to find the running program's
  // folder by itself.
  VirtualCameraHost host;
  EXPECT_EQ(host.PathNextToExecutable("x.so"), BinDir() / "x.so");
}

TEST_F(VirtualCameraHostTest, StartFailuresLeaveTheHostIdle) {
  {
    VirtualCameraHostSettings s = settings_;
    // The maths library loads but lacks the camera entry points, so this takes the "API missing"
    // path and not that of a failed load.
    s.api_library = "libm.so.6";
    VirtualCameraHost host(s);
    EXPECT_EQ(host.StartVirtualCamera(kVirtualCameraFriendlyName),
              kVirtualCameraApiMissing);
    EXPECT_FALSE(host.active());
  }
  {
    // Nothing registered: the camera host exits at once.
    VirtualCameraHost host(settings_);
    // 0x80040154 is the standard COM code for a class that is not registered. It shows that the
    // library was found and the start went as far as the camera host.
    EXPECT_EQ(host.StartVirtualCamera(kVirtualCameraFriendlyName),
              platform::com::make_hresult(0x80040154));
    EXPECT_FALSE(host.active());
    // Stopping after a failed start has to be harmless, since no camera is running.
    host.StopVirtualCamera();
  }
  {
    // The library without a camera host beside it.
    fs::copy_file(BinDir() / platform::camera::API_LIBRARY,
                  exe_dir_ / platform::camera::API_LIBRARY);
    VirtualCameraHostSettings s = settings_;
    // A full path loads the copy in the test's folder, which has no camera host beside it; the
    // bare name could find the real library. 0x80070002 is the HRESULT form of "file not found".
    s.api_library = (exe_dir_ / platform::camera::API_LIBRARY).string();
    VirtualCameraHost host(s);
    EXPECT_EQ(host.StartVirtualCamera(kVirtualCameraFriendlyName),
              platform::com::make_hresult(0x80070002));
    EXPECT_FALSE(host.active());
  }
}

// What the set-up's launcher did, as a fake one that registers the shipped
// server itself (or not) and ends as the row says: the answer follows the
// registration wherever the exit does not tell.
TEST_F(VirtualCameraHostTest, LauncherOutcomesGiveTheirTexts) {
  ShipServer();
  // The first file proves that the launcher ran, the second lets a hanging script end.
  const fs::path ran = root_ / "ran", release = root_ / "release";
  // As the set-up would: the machine hive only.
  const std::string registers = "VX_REGISTRY_USER_DIR='" + (root_ / "elsewhere").string() +
                                "' '" + (exe_dir_ / kRegistrationToolName).string() + "' -s '" +
                                (exe_dir_ / kShippedServerName).string() + "' || exit 99; ";
  // Looks for the release file every 10 ms, so the script outlives the host's 20 ms wait for as
  // long as the test wants.
  const std::string hangs =
      "while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done\n";
  const std::string started =
      "COM registered in HKLM, but MFCreateVirtualCamera returned HRESULT 0x80070032";
  struct Case {
    const char* what;
    bool earlier;  // an earlier registration of another file
    std::string launcher_body;
    std::string want;
    bool want_started;  // the ring reopened, the camera tried
  };
  // Rows in which the set-up got under way print "authorised" before they end; the two launcher
  // failures do not. The pairs show what decides: exit 18 after a registration gives the "COM
  // registered" text, exit 18 without one gives the incomplete text. The refused row has a
  // registration, but an earlier one of another file, and that must not pass for success.
  const Case cases[] = {
      {"dismissed", false, "exit 126\n",
       "Admin UAC prompt cancelled \u2014 Virtual Camera not registered yet.", false},
      {"not launched", false, "exit 127\n",
       "Failed to launch elevated registration (error 127).", false},
      {"stopped before registering", false, "echo authorised; exit 9\n", kIncomplete, false},
      {"refused, an earlier registration there", true, "echo authorised; exit 10\n", kIncomplete,
       false},
      {"the firewall failed after the registration", false,
       registers + "echo authorised; exit 18\n", started, true},
      {"a later step failed, nothing registered", false, "echo authorised; exit 18\n",
       kIncomplete, false},
      {"timed out after the registration", false, registers + "echo authorised; " + hangs,
       started, true},
      {"timed out, nothing registered", false, "echo authorised; " + hangs, kIncomplete, false},
      {"completed", false, registers + "echo authorised; exit 0\n", started, true},
  };
  // Never created: this test needs just a path that it can recognise afterwards.
  const std::string older = (root_ / "older.so").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(ran);
    // Left over from the row before, this file would end a hanging script at once and the row
    // would no longer time out.
    fs::remove(release);
    fs::remove_all(machine_);
    // Rows that register fill the user's hive too, which would spoil the check that a failed row
    // leaves it empty.
    fs::remove_all(root_ / "user");
    if (c.earlier) Register(older);
    VirtualCameraHostSettings s = settings_;
    s.api_library = "libm.so.6";  // a camera start that fails at once
    s.setup.launcher = Launcher::Pkexec;
    s.setup.wait = std::chrono::milliseconds(20);
    s.setup.pkexec =
        WriteScript(root_ / "pkexec", "touch '" + ran.string() + "'; " + c.launcher_body).string();
    VirtualCameraHost host(s);
    int reopened = 0;
    // The counter shows that the callback runs exactly once when the server got registered and not
    // at all otherwise.
    EXPECT_EQ(host.RegisterVirtualCameraDriver([&] { ++reopened; }), c.want);
    // Written only after the call has returned; any earlier, the hanging rows could complete
    // instead of timing out.
    WriteFile(release, "");
    EXPECT_TRUE(fs::exists(ran));
    // Holds for the successful rows too, because the camera start fails with the maths library.
    EXPECT_FALSE(host.active());
    EXPECT_EQ(reopened, c.want_started ? 1 : 0);
    if (c.earlier) {
      // A refused set-up leaves the earlier registration as it was.
      EXPECT_EQ(host.ReadRegisteredServerPath(), fs::path(older));
    }
    // The user's own hive gets the registration from the studio, only once
    // the machine hive holds it.
    if (c.want_started) {
      auto machine = platform::registry::RegistryHive::machine().read_key(
          vantorelix::winmf::ServerKeyPath());
      ASSERT_TRUE(machine);
      // Compares the whole key, so the threading model has to be carried over along with the path.
      EXPECT_EQ(UserRegistration(), *machine);
    } else {
      EXPECT_FALSE(UserRegistration());
    }
  }
  // No launcher at all.
  VirtualCameraHostSettings s = settings_;
  s.setup.launcher = Launcher::Pkexec;
  // The launcher is chosen but its file does not exist; error 2 is ENOENT from trying to run it.
  // The empty callback is never needed here, as nothing gets registered.
  s.setup.pkexec = (root_ / "no-pkexec").string();
  VirtualCameraHost host(s);
  EXPECT_EQ(host.RegisterVirtualCameraDriver({}),
            "Failed to launch elevated registration (error 2).");
}

// A user without pkexec or sudo, as a bare Debian has it.
class NoLauncherTest : public VirtualCameraHostTest {
 protected:
  void SetUp() override {
    VirtualCameraHostTest::SetUp();
    // Keeps a test run as root on the same path as an ordinary user's, instead of running the
    // set-up directly.
    settings_.setup.as_root = false;
    // Paths that do not exist keep a pkexec or sudo installed on the machine from being found.
    settings_.setup.pkexec = (root_ / "no-pkexec").string();
    settings_.setup.sudo = (root_ / "no-sudo").string();
  }
  // The server and tool shipped in `exe_dir_`, with a camera library that
  // has no camera host beside it: its start fails at once.
  void Ship() {
    // Done again here because a test may change exe_dir_ after SetUp has run; the settings have to
    // follow it.
    fs::create_directories(exe_dir_);
    settings_.executable_dir = exe_dir_;
    ShipServer();
    fs::copy_file(BinDir() / platform::camera::API_LIBRARY,
                  exe_dir_ / platform::camera::API_LIBRARY);
    settings_.api_library = (exe_dir_ / platform::camera::API_LIBRARY).string();
  }
  // The text's line that starts with "su -c ".
  static std::string CommandLine(const std::string& text) {
    // The leading newline ties the match to the start of a line, so "su -c " in the middle of a
    // sentence does not count. No match gives an empty string.
    const auto at = text.find("\nsu -c ");
    if (at == std::string::npos) return {};
    // Skips the newline that was found and stops before the next one. In "run:\nsu -c x\nend" the
    // match is at 4 and the next newline at 12, so 12 - 4 - 1 = 7 characters, "su -c x", are
    // taken. On a last line without a newline the length is huge and substr cuts it to the end of
    // the text.
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }
  // The code is that of a camera library without a camera host beside it, which is what Ship sets
  // up.
  const std::string started_ =
      "COM registered in HKLM, but MFCreateVirtualCamera returned HRESULT 0x80070002";
};

// The text says what to run as root; once the server is registered so, the
// button goes on as after a set-up.
TEST_F(NoLauncherTest, TheTextGivesRootsCommandUntilItRan) {
  Ship();
  // The set-up command is quoted once more as a whole, since su takes it as a single argument
  // after -c.
  const std::string command =
      "su -c " + platform::elevate::ShellQuoted(platform::elevate::RootSetUpCommand(
                     exe_dir_ / kShippedServerName, exe_dir_ / kRegistrationToolName));
  struct Case {
    const char* what;
    std::optional<fs::path> registered;
    bool started;
  };
  const fs::path other = root_ / "other.so";
  // The file exists but differs from the shipped one, so the second row shows that being
  // registered is not enough: the text still gives the command.
  WriteFile(other, "an older server");
  const Case cases[] = {
      {"nothing registered", std::nullopt, false},
      {"an older server registered", other, false},
      {"the shipped server registered", exe_dir_ / kShippedServerName, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(machine_);
    if (c.registered) Register(c.registered->string());
    VirtualCameraHost host(settings_);
    int reopened = 0;
    // No launcher can run here, so the registration is the one the row wrote and the host only has
    // to recognise it.
    const std::string text = host.RegisterVirtualCameraDriver([&] { ++reopened; });
    EXPECT_EQ(reopened, c.started ? 1 : 0);
    if (c.started) {
      EXPECT_EQ(text, started_);
    } else {
      EXPECT_EQ(CommandLine(text), command) << text;
    }
  }
}

// What su runs, the command line of the text, as root: the button then
// finds the camera set up.
TEST_F(NoLauncherTest, TheCommandForRootSetsTheCameraUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the command runs as root";
  if (!InOwnSystemFolders()) return;
  // Quote, command substitutions and blanks would each break a command that was not quoted
  // properly. Set before Ship, which copies the files there and passes the folder to the settings.
  exe_dir_ = root_ / "it's $(touch pwned) `touch pwned` a b";
  Ship();
  VirtualCameraHost host(settings_);
  // The first call registers nothing and only yields the text to take the command from.
  const std::string line = CommandLine(host.RegisterVirtualCameraDriver({}));
  ASSERT_EQ(line.rfind("su -c ", 0), 0u) << line;
  // Dropping the 6 characters of "su -c " leaves the quoted argument, which sh -c unpacks and runs
  // as root's shell would. The change of folder makes a stray "touch pwned" leave its file where
  // the next check looks.
  ASSERT_EQ(std::system(("cd '" + root_.string() + "' && sh -c " + line.substr(6)).c_str()), 0);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_EQ(host.ReadRegisteredServerPath(), InstalledServer());
  EXPECT_EQ(Sha256OfFile(InstalledServer()), Sha256OfFile(exe_dir_ / kShippedServerName));
  int reopened = 0;
  // The registered copy now matches the shipped server, so the same button skips the command,
  // reopens the ring and tries the camera.
  EXPECT_EQ(host.RegisterVirtualCameraDriver([&] { ++reopened; }), started_);
  EXPECT_EQ(reopened, 1);
  auto machine = platform::registry::RegistryHive::machine().read_key(
      vantorelix::winmf::ServerKeyPath());
  ASSERT_TRUE(machine);
  EXPECT_EQ(UserRegistration(), *machine);
}

TEST_F(VirtualCameraHostTest, NoShippedServerMeansNoPrompt) {
  const fs::path ran = root_ / "ran";
  settings_.setup.launcher = Launcher::Pkexec;
  // The executable folder is still empty, so the host has to answer before it gets to this
  // launcher; the marker file would give a launch away.
  settings_.setup.pkexec =
      WriteScript(root_ / "pkexec", "touch '" + ran.string() + "'\n").string();
  VirtualCameraHost host(settings_);
  EXPECT_EQ(host.RegisterVirtualCameraDriver({}),
            "vx_vcam_com.dll not found next to vantorelix_desktop.exe.");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(VirtualCameraHostTest, EveryPathReachesTheScriptAsOneArgument) {
  // Mixes an ASCII quote, typographic quotes, command substitutions, blanks and a newline, so
  // splitting or expanding the path anywhere would change the recorded bytes.
  const std::string odd = "it's \u2019q\u2019 $(touch pwned) `id` a b\nline";
  platform::elevate::SetUpArguments args;
  args.source = root_ / ("src " + odd);
  args.source_sha256 = std::string(64, 'a');
  args.regsvr = root_ / ("reg " + odd);
  args.regsvr_sha256 = std::string(64, 'b');
  // The fake launcher records what the shell sees as $1..$4.
  const fs::path seen = root_ / "seen";
  platform::elevate::LaunchSettings ls;
  ls.launcher = Launcher::Pkexec;
  // The two shifts drop the four words ahead of the script's own arguments. Each argument is then
  // written with a NUL after it, the one byte an argument cannot contain, so the newline in a path
  // does not blur where it ends.
  ls.pkexec = WriteScript(root_ / "pkexec",
                          "shift 3; shift; for a; do printf '%s\\0' \"$a\"; "
                          "done > '" + seen.string() + "'\n")
                  .string();
  auto outcome = platform::elevate::RunElevatedSetUp(args, ls);
  EXPECT_EQ(outcome.kind, platform::elevate::SetUpOutcome::Kind::Completed);
  std::string want;
  // The order is part of what is tested: server, its digest, tool, its digest. Equal bytes also
  // rule out a fifth argument.
  for (const fs::path& p : {args.source, fs::path(std::string(64, 'a')), args.regsvr,
                            fs::path(std::string(64, 'b'))})
    want += p.string() + '\0';
  EXPECT_EQ(ReadFile(seen), want);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  // A substitution that did run could leave its file in the working directory instead of root_, so
  // both are checked.
  EXPECT_FALSE(fs::exists("pwned"));
}

// The launcher swaps a file between the digest and the set-up, as another
// program of the user could: nothing is installed and nothing swapped runs.
TEST_F(VirtualCameraHostTest, AFileSwappedAfterItsDigestIsNotInstalledNorRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up runs directly as root";
  if (!InOwnSystemFolders()) return;
  // An older registration stays, yet the failed set-up is reported.
  const fs::path older = root_ / "older.so";
  WriteFile(older, "old server");
  // Has to come after InOwnSystemFolders, which switches the machine hive; earlier, the key would
  // go to the hive under root_.
  Register(older.string());
  const fs::path ran = root_ / "ran";
  struct Case {
    const char* what;
    fs::path swapped;
    std::string replacement;
  };
  const Case cases[] = {
      {"the server", exe_dir_ / kShippedServerName, "evil"},
      {"the registration tool", exe_dir_ / kRegistrationToolName,
       "#!/bin/sh\ntouch '" + ran.string() + "'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before left a swapped file behind. Starting from an empty folder also lets
    // ShipServer copy without meeting existing files.
    fs::remove_all(exe_dir_);
    fs::create_directories(exe_dir_);
    ShipServer();
    // Makes the later check for an empty folder speak for this row alone.
    fs::remove_all(InstalledServer().parent_path());
    const fs::path replacement = root_ / "replacement";
    WriteFile(replacement, c.replacement);
    const std::string p = "'" + c.swapped.string() + "'";
    settings_.setup.launcher = Launcher::Pkexec;
    // The script swaps the file and then hands over to the real set-up command with exec. The
    // digests in its arguments were taken before the swap, so they no longer match the file.
    settings_.setup.pkexec =
        WriteScript(root_ / "pkexec", "rm -f " + p + "; cp '" + replacement.string() + "' " + p +
                                          "; chmod 0755 " + p + "; exec \"$@\"\n")
            .string();
    VirtualCameraHost host(settings_);
    EXPECT_EQ(host.RegisterVirtualCameraDriver({}), kIncomplete);
    // Proves that the swap took place; otherwise the refusal could have had another cause.
    EXPECT_EQ(ReadFile(c.swapped), c.replacement) << "the launcher ran";
    EXPECT_FALSE(host.active());
    const fs::path folder = InstalledServer().parent_path();
    // The folder was made, so the set-up did begin; that it is empty shows nothing was left
    // installed.
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder)) << "the checked copies are removed";
    EXPECT_EQ(host.ReadRegisteredServerPath(), older);
    // Only the replaced registration tool would create this file, so its absence shows that the
    // tool was not run.
    EXPECT_FALSE(fs::exists(ran));
  }
}

// A registration tool that cannot be read is no digest: no prompt.
TEST_F(VirtualCameraHostTest, NoRegistrationToolMeansNoPrompt) {
  // Ships the server without the tool, which gets the host past the "not found" answer and on to
  // the tool's digest.
  fs::copy_file(BinDir() / kShippedServerName, exe_dir_ / kShippedServerName);
  const fs::path ran = root_ / "ran";
  settings_.setup.launcher = Launcher::Pkexec;
  settings_.setup.pkexec =
      WriteScript(root_ / "pkexec", "touch '" + ran.string() + "'\n").string();
  VirtualCameraHost host(settings_);
  EXPECT_EQ(host.RegisterVirtualCameraDriver({}), kIncomplete);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(VirtualCameraHostTest, SetUpAsRootInstallsRegistersAndStartsTheCamera) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up runs directly as root";
  // A real camera start needs a running PipeWire session, so the test is skipped unless the
  // environment says there is one.
  const char* pw = std::getenv("VX_PIPEWIRE_RUNNING");
  if (!pw || std::string(pw) != "1")
    GTEST_SKIP() << "no private PipeWire session (scripts/services/"
                    "pipewire.sh starts one)";
  if (!InOwnSystemFolders()) return;
  ShipServer();
  // Not opened here: that it is open after the call shows the callback did it.
  plugin::ring::FrameRingWriter ring;
  VirtualCameraHost host(settings_);
  // The ring is reopened once the server is registered, before the start.
  const auto reopen = [&] {
    // These checks run inside the call and pin the order: registration first, then the ring, then
    // the camera.
    EXPECT_TRUE(host.IsComServerRegistered());
    EXPECT_FALSE(host.active());
    ring.OpenFrameRing();
  };
  EXPECT_EQ(host.RegisterVirtualCameraDriver(reopen),
            "Vantorelix Camera registered & active in Windows 11 (visible in "
            "Chrome, OBS, Zoom, Teams)!");
  EXPECT_TRUE(host.active());
  EXPECT_TRUE(ring.is_open());
  EXPECT_TRUE(ring.is_file_backed());

  const fs::path installed = InstalledServer();
  struct stat st {};
  ASSERT_EQ(::stat(installed.parent_path().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits as well, so none of them may be set.
  // Folder and server are writable by their owner, root, alone.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The ring's folder is the writer's own, left alone by root.
  ASSERT_EQ(::stat(ring_.folder().c_str(), &st), 0);
  // The set-up runs as root and could have changed this folder, so its mode is checked again.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(host.ReadRegisteredServerPath(), installed);
  ASSERT_TRUE(UserRegistration());
  // The path copied to the user's hive is the installed copy, not the shipped file.
  EXPECT_EQ(UserRegistration()->at(""), installed.string());
  EXPECT_EQ(Sha256OfFile(installed),
            Sha256OfFile(exe_dir_ / kShippedServerName));
  // The registration tool that ran is the checked copy beside it.
  const fs::path tool =
      installed.parent_path() / platform::elevate::REGSVR_FILE_NAME;
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Sha256OfFile(tool), Sha256OfFile(BinDir() / kRegistrationToolName));
  // Status agrees with the set-up: the installed copy has the shipped file's digest, so no update
  // is offered.
  EXPECT_EQ(host.GetVirtualCameraDriverStatus(),
            (VirtualCameraDriverStatus{true, true, false, kUpToDate}));

  // A second set-up keeps the replaced copy aside and serves again.
  EXPECT_EQ(host.RegisterVirtualCameraDriver({}),
            "Vantorelix Camera registered & active in Windows 11 (visible in "
            "Chrome, OBS, Zoom, Teams)!");
  // Each matching name adds 1. Exactly one is expected, because the first set-up had nothing to
  // replace and the second replaced one file.
  int old_copies = 0;
  for (auto& e : fs::directory_iterator(installed.parent_path()))
    old_copies += e.path().filename().string().starts_with("libvx_vcam_com.old.");
  EXPECT_EQ(old_copies, 1);
  host.StopVirtualCamera();
  EXPECT_FALSE(host.active());
}

}  // namespace
}  // namespace vx_texture
