/*
 * Checks the order in which the folder variables are tried by setting them for the length of a
 * scope. The guards change the environment of the whole process and restore it in reverse order as
 * each scope ends.
 */
#include "core/common/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace core {
namespace {

// Sets or clears an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv() runs, since that may invalidate the pointer from getenv(). An unset
    // variable leaves old_ empty, so it is later unset again rather than set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Holds the caller's pointer, not a copy, so the name must outlive the guard; the tests pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathsTest, LocalDataFollowsTheVariablesInOrder) {
  {
    ScopedEnv a("LOCALAPPDATA", "/tmp/lad");
    ScopedEnv b("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(local_data_dir(), std::filesystem::path("/tmp/lad/Vantorelix"));
  }
  {
    // Set but empty must behave like unset and let XDG_DATA_HOME win.
    ScopedEnv a("LOCALAPPDATA", "");
    ScopedEnv b("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(local_data_dir(), std::filesystem::path("/tmp/xdg/Vantorelix"));
  }
  {
    // Both must be cleared, as either one would take precedence over HOME.
    ScopedEnv a("LOCALAPPDATA", nullptr);
    ScopedEnv b("XDG_DATA_HOME", nullptr);
    ScopedEnv c("HOME", "/tmp/home");
    EXPECT_EQ(local_data_dir(),
              std::filesystem::path("/tmp/home/.local/share/Vantorelix"));
  }
}

TEST(PathsTest, ProgramDataOnlyWhenSet) {
  {
    ScopedEnv a("ProgramData", nullptr);
    EXPECT_EQ(program_data_dir(), std::nullopt);
  }
  ScopedEnv a("ProgramData", "/tmp/pd");
  EXPECT_EQ(program_data_dir(), std::filesystem::path("/tmp/pd/Vantorelix"));
}

}  // namespace
}  // namespace core
