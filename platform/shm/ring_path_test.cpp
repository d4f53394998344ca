/*
 * Checks the ring's places by changing environment variables and calling the path functions in the
 * same process. EnvGuard saves a variable when built and puts it back when destroyed, even when an
 * ASSERT leaves the test early, so the case tables can set or unset it freely.
 */
#include "platform/shm/ring_path.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace platform::shm {
namespace {

namespace fs = std::filesystem;

// Restores one environment variable on destruction.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied, since a later setenv may invalidate getenv's pointer; an empty old_
    // means the variable was unset, which differs from set but empty.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_, v->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FrameRingPathTest, FileRingOnlyForOneTo219Characters) {
  EnvGuard env("ProgramData");
  // One slash and 218 letters make 219 characters; the two-byte case reaches the same count with
  // 437 bytes, which a limit in bytes would refuse.
  std::string base219 = "/" + repeat("p", 218);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool file;
  };
  const Case cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"one character", "/", true},
      {"219 characters", base219, true},
      {"220 characters", base219 + "q", false},
      {"219 two-byte characters", "/" + repeat("\xC3\xA9", 218), true},
      {"220 two-byte characters", "/" + repeat("\xC3\xA9", 219), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set(c.value);
    RingPath p = FrameRingPath(false);
    ASSERT_EQ(p.file.has_value(), c.file);
    if (c.file) {
      EXPECT_EQ(*p.file, fs::path(*c.value) / "Vantorelix" / "vcam_ring.bin");
    }
    EXPECT_EQ(p.name, FrameRingName());
  }
}

TEST(FrameRingPathTest, OnlyTheWriterMakesTheFolder) {
  EnvGuard env("ProgramData");
  char tmpl[] = "/tmp/vx-ring-path.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  env.set(std::string(tmpl));
  // The reader's call comes first, because a folder made by the writer's call would hide one made
  // here.
  FrameRingPath(false);
  EXPECT_FALSE(fs::exists(fs::path(tmpl) / "Vantorelix"));
  FrameRingPath(true);
  EXPECT_TRUE(fs::is_directory(fs::path(tmpl) / "Vantorelix"));
  fs::remove_all(tmpl);
}

TEST(FrameRingPathTest, NamedRingIsPerUserUnlessATestNamesItsOwn) {
  EnvGuard env(RING_NAME_VARIABLE);
  const std::string own = fmt::format("/VantorelixVCamRingV1.{}", ::geteuid());
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string expected;
  };
  // The last case has 201 characters after the slash, one past the limit, and falls back to the
  // user's own name.
  const Case cases[] = {
      {"unset", std::nullopt, own}, {"valid", "/vx-test.1", "/vx-test.1"},
      {"no slash", "vx-test", own}, {"slash inside", "/vx/test", own},
      {"slash alone", "/", own},    {"too long", "/" + repeat("n", 201), own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.set(c.value);
    EXPECT_EQ(FrameRingName(), c.expected);
    EXPECT_EQ(FrameRingPath(false).name, c.expected);
  }
  EXPECT_EQ(RingEventName("/vx-test.1"), "/vx-test.1_Evt");
}

}  // namespace
}  // namespace platform::shm
