/*
 * Drives RunElevatedSetUp and its helpers from outside and judges them by the outcome returned and
 * by what is left on disk. Tests of the launching side write small shell scripts that play pkexec
 * or sudo, so exit codes, the authorised line and delays can be chosen freely. Tests of the set-up
 * itself need root and use the direct launcher; they first call InOwnSystemFolders, which runs the
 * same test again in a child with its own view of the fixed folders, and only that child goes past
 * the call. There, trees and the registration are recorded before a run and compared after it.
 */
#include "platform/elevate/elevated_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/elevate/setup_test_support.h"
#include "platform/registry/registry_hive.h"
#include "vcam/server/server_keys.h"

namespace platform::elevate {
namespace {

namespace fs = std::filesystem;
using Kind = SetUpOutcome::Kind;
using namespace std::chrono_literals;

// Gives each test a temporary folder and arguments whose paths lie inside it. Nothing is created
// at `source` or `regsvr` here: the scripted launchers ignore their arguments, and a test that
// needs the files writes them or points the arguments elsewhere.
class ElevatedSetUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the string's own buffer, so `tmpl` is the real path only
    // after the call and `dir_` has to be set from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vx-elevate.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    args_.source = dir_ / "source";
    args_.source_sha256 = std::string(64, '0');
    args_.regsvr = dir_ / "regsvr";
    args_.regsvr_sha256 = std::string(64, '0');
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call overwrites the same file, so only the latest script exists. The unnamed stream is
  // closed at the end of its statement, which matters because the script must be complete before
  // it is run. Inside the fixture this name hides the enum of the same name, which is why tests
  // spell out platform::elevate::Launcher.
  std::string Launcher(const std::string& body) {
    fs::path p = dir_ / "launcher";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  fs::path dir_;
  SetUpArguments args_;
};

TEST_F(ElevatedSetUpTest, LauncherExitCodesMapToOutcomes) {
  struct Case {
    platform::elevate::Launcher launcher;
    std::string body;
    SetUpOutcome want;
  };
  using L = platform::elevate::Launcher;
  // The authorised line decides how a code is read. Exit 1 from sudo without it is LaunchFailed,
  // because the set-up did not begin, while exit 1 after it is Unfinished. A script ended by a
  // signal is reported the shell's way, as 128 plus the signal's number: SIGTERM is 15, so 143,
  // which stays apart from the script's own exit 15.
  const Case cases[] = {
      {L::Pkexec, "exit 126\n", {Kind::Cancelled, 126}},
      {L::Pkexec, "exit 127\n", {Kind::LaunchFailed, 127}},
      {L::Pkexec, "echo authorised; exit 0\n", {Kind::Completed, 0}},
      {L::Pkexec, "echo authorised; exit 15\n", {Kind::Failed, 15}},
      {L::Pkexec, "echo authorised; exit 10\n", {Kind::Failed, REFUSED_CODE}},
      // After the registration, or none of the script's codes: whether the
      // server is registered tells.
      {L::Pkexec, "echo authorised; exit 18\n", {Kind::Unfinished, FIREWALL_CODE}},
      {L::Pkexec, "echo authorised; exit 1\n", {Kind::Unfinished, 1}},
      {L::Pkexec, "echo authorised; kill -TERM $$\n", {Kind::Unfinished, 128 + SIGTERM}},
      // sudo -n that would need a password.
      {L::Sudo, "exit 1\n", {Kind::LaunchFailed, 1}},
      {L::Sudo, "echo authorised; exit 17\n", {Kind::Failed, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LaunchSettings s;
    s.launcher = c.launcher;
    // Both tools are the same script, so what differs between a pkexec row and a sudo row is only
    // how the launcher's exit code is interpreted.
    s.pkexec = s.sudo = Launcher(c.body);
    auto got = RunElevatedSetUp(args_, s);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.code, c.want.code);
  }
}

// pkexec before sudo, each only when on PATH; with neither the set-up does
// not start at all.
TEST_F(ElevatedSetUpTest, TheLauncherIsAToolOnPathOrNone) {
  using L = platform::elevate::Launcher;
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const char* old_path = std::getenv("PATH");
  // Copied at once, since the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  const std::string saved = old_path ? old_path : "";
  struct Case {
    const char* what;
    bool as_root, pkexec, sudo;
    std::optional<L> want;
  };
  const Case cases[] = {
      {"root", true, false, false, L::Direct},
      {"both", false, true, true, L::Pkexec},
      {"sudo only", false, false, true, L::Sudo},
      {"neither", false, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* tool : {"pkexec", "sudo"}) {
      // The rows share one folder, so a tool from the row before has to go first: "both" leaves a
      // pkexec that would otherwise still be found in "sudo only". Removing a name that does not
      // exist is no error.
      fs::remove(bin / tool);
      if (std::string(tool) == "pkexec" ? c.pkexec : c.sudo) {
        std::ofstream(bin / tool) << "#!/bin/sh\nexit 127\n";
        fs::permissions(bin / tool, fs::perms::owner_all);
      }
    }
    ::setenv("PATH", bin.c_str(), 1);
    // Only `as_root` is set, so the choice has to come from it and from PATH, which at this point
    // holds nothing but the test's folder; a pkexec or sudo installed on the machine cannot be
    // found.
    LaunchSettings s;
    s.as_root = c.as_root;
    const auto chosen = ChooseLauncher(s);
    // The set-up is run only in the row that expects no launcher; in the others it would really
    // start something. Both results are taken while PATH is replaced and checked once it is back.
    const auto got = c.want ? SetUpOutcome{} : RunElevatedSetUp(args_, s);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(chosen, c.want);
    if (!c.want) {
      EXPECT_EQ(got.kind, Kind::NoLauncher);
    }
  }
}

// What the shell makes of a quoted word is the text itself.
TEST_F(ElevatedSetUpTest, AQuotedWordReachesTheShellAsItIs) {
  for (const std::string text : {"/opt/vantorelix", "it's", "a b", "$(touch pwned)", "`id`", "",
                                 "'", "x\ny", "a\\'b", "*"}) {
    SCOPED_TRACE(text);
    // The shell first moves into the test's folder, so a command substitution that did run would
    // leave its `pwned` file where the last check looks. printf %s adds no newline, so the output
    // can be compared byte for byte, including the text that holds a newline itself.
    const std::string cmd = "cd '" + dir_.string() + "' && printf %s " + ShellQuoted(text);
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    // A status of 0 shows that the cd worked and the shell could parse the whole line; an
    // unbalanced quote would end in a syntax error instead.
    EXPECT_EQ(::pclose(f), 0);
    EXPECT_EQ(out, text);
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(ElevatedSetUpTest, TheWaitStartsAtTheAuthorisedLine) {
  LaunchSettings s;
  s.launcher = platform::elevate::Launcher::Pkexec;
  s.wait = 100ms;
  // A slow prompt is waited for; the set-up after it only as long as `wait`.
  s.pkexec = Launcher("sleep 0.4; echo authorised; exit 0\n");
  // The prompt takes 0.4 s against a wait of 0.1 s, so a clock started at launch would have given
  // TimedOut here.
  EXPECT_EQ(RunElevatedSetUp(args_, s).kind, Kind::Completed);
  s.pkexec = Launcher("echo authorised; sleep 3; exit 0\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunElevatedSetUp(args_, s).kind, Kind::TimedOut);
  // The limit lies between the wait of 0.1 s and the script's sleep of 3 s: staying under it shows
  // that the call returned at the timeout and did not sit until the script ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ElevatedSetUpTest, TheScriptRefusesAMalformedDigest) {
  if (::geteuid() != 0) GTEST_SKIP() << "the script runs directly as root";
  if (!testing::InOwnSystemFolders()) return;
  // Both files exist, so the refusal has to come from the digest and not from a path that leads
  // nowhere.
  std::ofstream(args_.source) << "x";
  std::ofstream(args_.regsvr) << "y";
  LaunchSettings s;
  s.launcher = platform::elevate::Launcher::Direct;
  for (std::string SetUpArguments::*digest :
       {&SetUpArguments::source_sha256, &SetUpArguments::regsvr_sha256}) {
    // One digit short, upper case, a trailing newline and empty. The newline case matters because
    // a check that works line by line would see 64 good digits and accept it. Each field is
    // spoiled in turn while the other keeps the fixture's 64 digits.
    for (std::string bad : {std::string(63, 'a'), std::string(64, 'A'),
                            std::string(64, 'a') + "\n", std::string()}) {
      SCOPED_TRACE(bad);
      SetUpArguments args = args_;
      args.*digest = bad;
      auto got = RunElevatedSetUp(args, s);
      EXPECT_EQ(got.kind, Kind::Failed);
      EXPECT_EQ(got.code, 3);
    }
  }
  // The folder is absent when the child starts, so finding it absent still shows that the digests
  // are checked before anything is created.
  EXPECT_FALSE(fs::exists(INSTALL_DIR));
}

// What a tree holds, symlinks not followed: each entry's type and mode,
// owner, inode, size and time of change, and a symlink's target.
using Tree = std::map<std::string, std::string>;
// Two equal snapshots mean that nothing was touched, not just that the contents agree: a file
// replaced by an identical one has another inode, and a change of mode or owner moves the time of
// change even if the modification time is set back.
Tree Snapshot(const fs::path& top, bool recursive = true) {
  Tree out;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    // A path that does not exist adds no entry, so a missing tree gives an empty map and compares
    // equal to another missing one. Entry takes the first element and therefore needs a path that
    // exists.
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                       std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p).string();
    out[p.string()] = what;
  };
  add(top);
  std::error_code ec;
  // Uses symlink_status so that a link planted at `top` is recorded as one entry with its target,
  // instead of listing the folder it points to.
  if (recursive && fs::is_directory(fs::symlink_status(top)))
    for (auto& e : fs::recursive_directory_iterator(top, ec)) add(e.path());
  return out;
}
// The folder itself only.
std::string Entry(const fs::path& p) { return Snapshot(p, false).begin()->second; }

// Reads the file through a redirect, so its name plays no part in the output, and keeps the first
// 64 characters, the hex digest; the 65th byte of `buf` stays zero and ends the string. If the
// command cannot start or prints less, the result is empty. The path goes between single quotes
// and so must not contain one.
std::string Sha256(const fs::path& p) {
  std::string cmd = "sha256sum < '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  if (!f || std::fread(buf, 1, 64, f) != 64) buf[0] = 0;
  if (f) ::pclose(f);
  return buf;
}

// As root, with the product's own server and registration tool.
class RootSetUpTest : public ElevatedSetUpTest {
 protected:
  void SetUp() override {
    ElevatedSetUpTest::SetUp();
    // The server and the tool are expected beside the test's executable. The child started by
    // InOwnSystemFolders runs the same executable, so it finds the same files, and digests
    // computed from them match what the set-up will read.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    args_.source = bin / SERVER_FILE_NAME;
    args_.source_sha256 = Sha256(args_.source);
    args_.regsvr = bin / REGSVR_FILE_NAME;
    args_.regsvr_sha256 = Sha256(args_.regsvr);
    settings_.launcher = platform::elevate::Launcher::Direct;
  }
  SetUpOutcome Run() { return RunElevatedSetUp(args_, settings_); }
  // Opens the hive anew on each call, so the answer reflects what is on disk after the last run. A
  // key that is absent and a key without its unnamed value both give nullopt.
  static std::optional<std::string> Registered() {
    platform::registry::RegistryHive hive(fs::path(MACHINE_HIVE_DIR), 0755, 0644);
    auto values = hive.read_key(vantorelix::winmf::ServerKeyPath());
    if (!values || !values->count("")) return std::nullopt;
    return values->at("");
  }
  LaunchSettings settings_;
};

// Each row starts from an earlier registration the set-up made, plants what
// a user might have left, and runs the set-up again: it acts in its fixed
// folders alone, and not at all where a folder on the way is not root's
// alone.
TEST_F(RootSetUpTest, ActsOnlyInItsFixedFoldersAndOnlyWhenTheyAreRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up runs directly as root";
  // Must follow the root check, because without root this call records a failure instead of
  // skipping. In the parent it returns false once the child is done; everything below replaces and
  // deletes fixed system folders and relies on being in the child.
  if (!testing::InOwnSystemFolders()) return;
  const fs::path install = INSTALL_DIR, hive = MACHINE_HIVE_DIR;
  const fs::path above = install.parent_path();
  const fs::path server = install / SERVER_FILE_NAME;
  // What a planted link points at: a private folder of the user's.
  const fs::path victim = dir_ / "victim";
  const fs::path env = dir_ / "env";
  auto plant_link = [&](const fs::path& at) {
    // create_symlink fails on a name that is taken, so whatever the earlier run installed there is
    // removed first, be it a file or a whole tree.
    fs::remove_all(at);
    fs::create_symlink(victim, at);
  };
  struct Row {
    const char* what;
    std::function<void()> plant;
    bool completes;
  };
  const Row rows[] = {
      {"the install folder a symlink", [&] { plant_link(install); }, false},
      {"the machine hive a symlink", [&] { plant_link(hive); }, false},
      {"a symlink at the server's name", [&] { plant_link(server); }, false},
      {"a symlink at the tool's name", [&] { plant_link(install / REGSVR_FILE_NAME); }, false},
      {"a symlink inside the machine hive", [&] { plant_link(hive / "Software"); }, false},
      {"the install folder owned by nobody",
       [&] { ASSERT_EQ(::chown(install.c_str(), 65534, 65534), 0); }, false},
      {"a group-writable folder above it",
       [&] { fs::permissions(above, fs::perms::group_write, fs::perm_options::add); }, false},
      {"folders and hives named in the environment",
       [&] {
         // Were ProgramData followed, the set-up would reach `victim` through this link and alter
         // its snapshot. The other three variables name folders that do not exist, so following
         // one of them would show up as a folder created under `env`.
         fs::create_directories(env / "programdata");
         fs::create_symlink(victim, env / "programdata" / "Vantorelix");
         ::setenv("ProgramFiles", (env / "programfiles").c_str(), 1);
         ::setenv("ProgramData", (env / "programdata").c_str(), 1);
         ::setenv(platform::registry::MACHINE_HIVE_ENV, (env / "machine").c_str(), 1);
         ::setenv(platform::registry::USER_HIVE_ENV, (env / "user").c_str(), 1);
       },
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The row before may have left a link or a folder with another owner in these places, and the
    // first run below must complete on its own. That way a refusal in the second run can only come
    // from what this row plants.
    fs::remove_all(install);
    fs::remove_all(hive);
    fs::remove_all(victim);
    fs::create_directories(victim);
    fs::permissions(victim, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(victim / "keep") << "the user's";
    ASSERT_EQ(Run().kind, Kind::Completed);
    ASSERT_EQ(Registered(), server.string());
    const Tree victim_before = Snapshot(victim);
    r.plant();
    // Taken after planting, since the planting itself changes these trees; `victim` is recorded
    // before it, because no row's planting should alter it.
    const Tree install_planted = Snapshot(install);
    const Tree hive_planted = Snapshot(hive);
    const std::string above_planted = Entry(above);

    const SetUpOutcome got = Run();
    EXPECT_EQ(Snapshot(victim), victim_before);
    if (r.completes) {
      EXPECT_EQ(got.kind, Kind::Completed);
      EXPECT_EQ(Registered(), server.string());
      for (const char* name : {"programfiles", "machine", "user"})
        EXPECT_FALSE(fs::exists(env / name)) << name;
      // No scratch hive is left: the server, its earlier copy and the tool.
      std::vector<std::string> names;
      for (auto& e : fs::directory_iterator(install))
        names.push_back(e.path().filename().string().substr(0, 18));
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"libvx_vcam_com.old", "libvx_vcam_com.so",
                                                 "vx-regsvr"}));
    } else {
      EXPECT_EQ(got.kind, Kind::Failed);
      EXPECT_EQ(got.code, REFUSED_CODE);
      EXPECT_EQ(Snapshot(install), install_planted);
      EXPECT_EQ(Snapshot(hive), hive_planted);
      EXPECT_EQ(Entry(above), above_planted);
    }
    for (const char* v : {"ProgramFiles", "ProgramData", platform::registry::MACHINE_HIVE_ENV,
                          platform::registry::USER_HIVE_ENV})
      ::unsetenv(v);
    // The folder above is not recreated at the start of a row as the install folder is, so its
    // group-write bit has to be taken back here, or the next row's first run would be refused. For
    // rows that did not set it this changes nothing.
    fs::permissions(above, fs::perms::group_write, fs::perm_options::remove);
    fs::remove_all(env);
  }
}

// Whatever the server or the tool is instead of a regular file within the
// cap, the set-up reads none of it and changes nothing of an earlier
// install.
TEST_F(RootSetUpTest, TakesOnlyARegularFileWithinTheCap) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up runs directly as root";
  if (!testing::InOwnSystemFolders()) return;
  ASSERT_EQ(Run().kind, Kind::Completed);
  // Each kind would cause trouble in its own way if opened or read blindly: a fifo blocks until
  // someone writes to it, and /dev/zero has no end. That the run returns at all is part of the
  // test.
  const fs::path fifo = dir_ / "fifo", link = dir_ / "link", folder = dir_ / "folder",
                 large = dir_ / "large";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(folder);
  std::ofstream(large) << "x";
  fs::resize_file(large, static_cast<std::uintmax_t>(MAX_SOURCE_BYTES) + 1);  // sparse
  const Tree install = Snapshot(INSTALL_DIR), hive = Snapshot(MACHINE_HIVE_DIR);
  for (fs::path SetUpArguments::*file : {&SetUpArguments::source, &SetUpArguments::regsvr}) {
    fs::remove(link);
    // The link leads to the genuine file, whose digest still matches the arguments, so being a
    // link is the only ground for refusing it. It is made again for the second argument because
    // its target differs.
    fs::create_symlink(args_.*file, link);
    for (const fs::path& instead : {fifo, fs::path("/dev/zero"), link, folder, large}) {
      SCOPED_TRACE(instead);
      SetUpArguments args = args_;
      args.*file = instead;
      const SetUpOutcome got = RunElevatedSetUp(args, settings_);
      EXPECT_EQ(got.kind, Kind::Failed);
      EXPECT_EQ(got.code, NOT_A_PLAIN_FILE_CODE);
      EXPECT_EQ(Snapshot(INSTALL_DIR), install);
      EXPECT_EQ(Snapshot(MACHINE_HIVE_DIR), hive);
    }
  }
}

// Each row fails a run after the copy, once over an earlier install and
// once over none: the server and tool of before are what is left, under
// their names, and the registration is as it was.
TEST_F(RootSetUpTest, AFailureAfterTheCopyPutsBackWhatWasInstalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up runs directly as root";
  if (!testing::InOwnSystemFolders()) return;
  const fs::path install = INSTALL_DIR;
  const SetUpArguments good = args_;
  // A server and a tool other than the installed ones.
  auto changed = [&](const fs::path& from, const char* name) {
    const fs::path to = dir_ / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::ofstream(to, std::ios::app) << "another build";
    return to;
  };
  SetUpArguments other = args_;
  other.source = changed(args_.source, "server");
  other.source_sha256 = Sha256(other.source);
  other.regsvr = changed(args_.regsvr, "tool");
  other.regsvr_sha256 = Sha256(other.regsvr);
  // Takes the changed server together with a tool that only exits 1, so the copy succeeds and the
  // run fails at the registration, with code 17.
  SetUpArguments refusing = other;
  refusing.regsvr = dir_ / "refusing";
  std::ofstream(refusing.regsvr) << "#!/bin/sh\nexit 1\n";
  fs::permissions(refusing.regsvr, fs::perms::owner_all);
  refusing.regsvr_sha256 = Sha256(refusing.regsvr);
  // An mv on PATH that cannot rename the new server into place.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  // Fails just the calls whose arguments name a hidden file starting with .libvx_vcam_com. in some
  // folder, and hands the rest to the real mv, so that earlier files can still be moved back. The
  // real one is called by its full path, as a plain `mv` would find this script again.
  std::ofstream(bin / "mv") << "#!/bin/sh\ncase \"$*\" in */.libvx_vcam_com.*) exit 1 ;; esac\n"
                               "exec /bin/mv \"$@\"\n";
  fs::permissions(bin / "mv", fs::perms::owner_all);
  const std::string path = std::getenv("PATH");
  struct Row {
    const char* what;
    SetUpArguments args;
    bool mv_fails;
    int code;
  };
  const Row rows[] = {
      {"the registration fails", refusing, false, 17},
      {"the server cannot be renamed into place", other, true, 16},
  };
  for (const Row& r : rows) {
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (earlier ? ", over an earlier install" : ""));
      fs::remove_all(install);
      fs::remove_all(MACHINE_HIVE_DIR);
      if (earlier) {
        ASSERT_EQ(RunElevatedSetUp(good, settings_).kind, Kind::Completed);
      }
      // Names and digests are compared here instead of a Snapshot, because a file that was moved
      // away and put back may carry a new time of change. Over no earlier install the map is
      // empty, so the failed run has to leave the folder empty as well.
      std::map<std::string, std::string> before;
      if (fs::exists(install))
        for (auto& e : fs::directory_iterator(install))
          before[e.path().filename().string()] = Sha256(e.path());
      const Tree hive = Snapshot(MACHINE_HIVE_DIR);
      const auto registered = Registered();
      if (r.mv_fails) ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
      const SetUpOutcome got = RunElevatedSetUp(r.args, settings_);
      ::setenv("PATH", path.c_str(), 1);
      EXPECT_EQ(got.kind, Kind::Failed);
      EXPECT_EQ(got.code, r.code);
      std::map<std::string, std::string> after;
      for (auto& e : fs::directory_iterator(install))
        after[e.path().filename().string()] = Sha256(e.path());
      EXPECT_EQ(after, before);
      EXPECT_EQ(Registered(), registered);
      // Over an earlier install the hive's files must be untouched down to their times; without
      // one, only the registration is compared.
      if (earlier) {
        EXPECT_EQ(Snapshot(MACHINE_HIVE_DIR), hive);
      }
    }
  }
}

// The firewall tools are the test's own on PATH, recording their arguments.
TEST_F(RootSetUpTest, TheFirewallOpensTheStudiosPortsToTheLanOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the set-up runs directly as root";
  // /etc/default is asked for as well, since the test writes ufw's settings file there.
  if (!testing::InOwnSystemFolders({"/etc/default"})) return;
  const fs::path bin = dir_ / "bin", log = dir_ / "log";
  fs::create_directories(bin);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  // Each tool first appends its name and arguments to the log, then runs `body`, which decides its
  // output and exit code. "$*" joins the arguments with spaces, so quoting is lost and the
  // comment's three words appear bare in the expected text.
  auto tool = [&](const char* name, const std::string& body) {
    std::ofstream(bin / name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log.string()
                              << "'\n"
                              << body;
    fs::permissions(bin / name, fs::perms::owner_all);
  };
  // ufw with a rule under the older name, an earlier set-up's rules open to
  // every address, one already for the LAN, and rules of others.
  const std::string ufw_active = R"(case "$*" in
  "status") echo 'Status: active' ;;
  "status numbered") cat <<'RULES'
Status: active

     To                         Action      From
     --                         ------      ----
[ 1] 22/tcp                     ALLOW IN    Anywhere
[ 2] 48291:48292/udp            ALLOW IN    Anywhere                   # Vantorelix QUIC Video Receiver (UDP 48291-48292)
[ 3] 48291:48292/udp            ALLOW IN    Anywhere                   # Vantorelix Studio LAN
[ 4] 48291:48292/udp            ALLOW IN    10.0.0.0/8                 # Vantorelix Studio LAN
[ 5] 48291:48292/udp (v6)       ALLOW IN    Anywhere (v6)              # Vantorelix Studio LAN
[ 6] 48291:48292/udp            ALLOW IN    Anywhere                   # Vantorelix Studio LAN, mine

RULES
  ;;
esac
)";
  const std::string ufw_inactive = "echo 'Status: inactive'\n";
  // firewalld with the earlier set-up's ports in its default zone, no
  // service yet, and LAN interfaces in two zones besides public.
  const std::string firewalld = R"(case "$*" in
  "--get-default-zone") echo public ;;
  "--get-active-zones") printf 'home\n  interfaces: eth1\npublic\n  interfaces: eth0\ninternal\n  sources: 10.1.0.0/16\nwork (default)\n  interfaces: wlan0 eth2\n' ;;
  "--permanent --zone=public --query-port=48291-48292/udp") exit 0 ;;
  *--info-service*|*--query-service*|*--query-port*) exit 1 ;;
esac
exit 0
)";
  // Says that firewalld is running and then refuses everything else, so the log ends at the first
  // question after --state.
  const std::string firewalld_refusing = R"(case "$*" in
  "--state") exit 0 ;;
esac
exit 1
)";
  const std::string lan = " to any port 48291:48292 comment Vantorelix Studio LAN\n";
  // The deletions go from the highest number down because ufw renumbers the rules after a deleted
  // one: removing 2 first would turn 3 into 2. Rule 1 belongs to someone else, 4 is already
  // limited to a LAN range, and 6 only begins with the set-up's comment, so all three stay.
  const std::string ufw_log = "ufw status\nufw status numbered\n"
                              "ufw --force delete 5\nufw --force delete 3\nufw --force delete 2\n"
                              "ufw allow proto udp from 10.0.0.0/8" + lan +
                              "ufw allow proto udp from 172.16.0.0/12" + lan +
                              "ufw allow proto udp from 192.168.0.0/16" + lan;
  const std::string service = "vantorelix-studio-lan";
  struct Row {
    const char* what;
    std::string ufw, firewall_cmd;
    bool ipv6;
    int code;
    std::string want;
  };
  // In the firewalld row, home and work get the service: public is passed over although it has
  // eth0, internal has sources but no interface, and "work (default)" is used without its suffix.
  // The ufw rows list no firewall-cmd call, so an active ufw settles the matter alone. A --state
  // that exits 252 counts as no firewall, and the set-up still completes.
  const Row rows[] = {
      {"ufw", ufw_active, "exit 1\n", false, 0, ufw_log},
      {"ufw with IPv6", ufw_active, "exit 1\n", true, 0,
       ufw_log + "ufw allow proto udp from fc00::/7" + lan + "ufw allow proto udp from fe80::/10" +
           lan},
      {"firewalld", ufw_inactive, firewalld, false, 0,
       "ufw status\nfirewall-cmd --state\nfirewall-cmd --get-default-zone\n"
       "firewall-cmd --permanent --zone=public --query-port=48291-48292/udp\n"
       "firewall-cmd --permanent --zone=public --remove-port=48291-48292/udp\n"
       "firewall-cmd --permanent --info-service=" + service + "\n"
       "firewall-cmd --permanent --new-service=" + service + "\n"
       "firewall-cmd --permanent --service=" + service + " --set-short=Vantorelix Studio LAN\n"
       "firewall-cmd --permanent --service=" + service + " --add-port=48291-48292/udp\n"
       "firewall-cmd --get-active-zones\n"
       "firewall-cmd --permanent --zone=home --query-service=" + service + "\n"
       "firewall-cmd --permanent --zone=home --add-service=" + service + "\n"
       "firewall-cmd --permanent --zone=work --query-service=" + service + "\n"
       "firewall-cmd --permanent --zone=work --add-service=" + service + "\n"
       "firewall-cmd --reload\n"},
      {"firewalld refusing", ufw_inactive, firewalld_refusing, false, FIREWALL_CODE,
       "ufw status\nfirewall-cmd --state\nfirewall-cmd --get-default-zone\n"},
      {"no firewall", ufw_inactive, "exit 252\n", false, 0, "ufw status\nfirewall-cmd --state\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    tool("ufw", r.ufw);
    tool("firewall-cmd", r.firewall_cmd);
    fs::create_directories("/etc/default");
    std::ofstream("/etc/default/ufw") << (r.ipv6 ? "IPV6=yes\n" : "IPV6=no\n");
    // The tools append to the log, so it has to start afresh for each row.
    fs::remove(log);
    const SetUpOutcome got = Run();
    EXPECT_EQ(got.kind, r.code == 0 ? Kind::Completed : Kind::Unfinished);
    EXPECT_EQ(got.code, r.code);
    std::ifstream in(log);
    // The whole log is compared, so an additional, absent or reordered call fails the row, not
    // just a wrong one.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), r.want);
    // The firewall comes after the registration.
    EXPECT_EQ(Registered(), (fs::path(INSTALL_DIR) / SERVER_FILE_NAME).string());
  }
}

}  // namespace
}  // namespace platform::elevate
