// For tests that run the set-up as root: the current test runs again in a
// child with a mount namespace of its own, where the set-up's fixed folders
// are missing and whatever the test or the set-up changes in them, or in
// the folders above them, lands in an overlay in the test's own temporary
// folder. This machine's own /opt and /etc stay as they are.
//
//   if (!platform::elevate::testing::InOwnSystemFolders()) return;
//
// at the start of the test (after its skips): the parent runs the child,
// records its failure and returns false; the child gets true and goes on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/elevate/elevated_setup.h"

namespace platform::elevate::testing {

inline constexpr const char* kOwnSystemFoldersVariable = "VX_OWN_SYSTEM_FOLDERS";

inline std::string CurrentTestName() {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(t->test_suite_name()) + "." + t->name();
}

// `extra`: more folders to start out missing (and writable) in the child.
inline bool InOwnSystemFolders(std::vector<std::filesystem::path> extra = {}) {
  namespace fs = std::filesystem;
  const std::string name = CurrentTestName();
  if (const char* v = std::getenv(kOwnSystemFoldersVariable); v && name == v)
    return true;
  if (::geteuid() != 0) {
    ADD_FAILURE() << "own system folders need root";
    return false;
  }
  std::string tmpl = (fs::temp_directory_path() / "vx-system-folders.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return false;
  }
  const fs::path tmp = tmpl;
  std::vector<fs::path> folders = {INSTALL_DIR, MACHINE_HIVE_DIR};
  folders.insert(folders.end(), extra.begin(), extra.end());

  // Each folder is covered by an overlay on the deepest folder above it
  // that exists; an overlay on a folder inside another one is not needed.
  auto existing_above = [](const fs::path& f) {
    fs::path at = f.parent_path();
    while (!fs::is_directory(fs::symlink_status(at))) at = at.parent_path();
    return at;
  };
  std::vector<fs::path> tops;
  for (const fs::path& f : folders) {
    fs::path at = existing_above(f);
    bool covered = false;
    for (auto it = tops.begin(); it != tops.end();) {
      auto rel = at.lexically_relative(*it);
      if (!rel.empty() && *rel.begin() != "..") {
        covered = true;
        break;
      }
      rel = it->lexically_relative(at);
      if (!rel.empty() && *rel.begin() != "..")
        it = tops.erase(it);
      else
        ++it;
    }
    if (!covered) tops.push_back(at);
  }
  std::vector<std::string> options;
  std::vector<fs::path> targets;
  int n = 0;
  for (const fs::path& top : tops) {
    const fs::path upper = tmp / ("upper" + std::to_string(n));
    const fs::path work = tmp / ("work" + std::to_string(n++));
    fs::create_directories(upper);
    fs::create_directories(work);
    // The merged folder looks as the real one does.
    struct stat st {};
    ::lstat(top.c_str(), &st);
    if (::chown(upper.c_str(), st.st_uid, st.st_gid) != 0 ||
        ::chmod(upper.c_str(), st.st_mode & 07777) != 0) {
      ADD_FAILURE() << "cannot prepare " << upper;
      return false;
    }
    // A folder that exists for real is hidden by a whiteout.
    for (const fs::path& f : folders) {
      auto rel = f.lexically_relative(top);
      if (rel.empty() || *rel.begin() == ".." || !fs::exists(fs::symlink_status(f))) continue;
      fs::create_directories((upper / rel).parent_path());
      if (::mknod((upper / rel).c_str(), S_IFCHR | 0600, ::makedev(0, 0)) != 0) {
        ADD_FAILURE() << "cannot hide " << f;
        return false;
      }
    }
    options.push_back("lowerdir=" + top.string() + ",upperdir=" + upper.string() +
                      ",workdir=" + work.string());
    targets.push_back(top);
  }

  // No firewall of this machine is touched: a test that wants one puts its
  // own in front of these.
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  for (const auto& [tool, body] :
       {std::pair<const char*, const char*>{"ufw", "echo 'Status: inactive'\n"},
        {"firewall-cmd", "echo 'not running'\nexit 252\n"}}) {
    std::ofstream(bin / tool) << "#!/bin/sh\n" << body;
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  const char* path = std::getenv("PATH");
  const std::string new_path = "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin");

  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=" + name;
  const std::string marker = std::string(kOwnSystemFoldersVariable) + "=" + name;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind(std::string(kOwnSystemFoldersVariable) + "=", 0) != 0 &&
        entry.rfind("PATH=", 0) != 0)
      env_strings.push_back(entry);
  }
  env_strings.push_back(marker);
  env_strings.push_back(new_path);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {exe, filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(120);
    for (std::size_t i = 0; i < targets.size(); ++i)
      if (::mount("overlay", targets[i].c_str(), "overlay", 0, options[i].c_str()) != 0)
        ::_exit(121);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(122);
  }
  int status = -1;
  if (pid > 0)
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test in its own mount namespace failed (status " << status
      << "; 120..122: the namespace could not be made)";
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return false;
}

}  // namespace platform::elevate::testing
