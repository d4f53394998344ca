// Finding and checking the core library. This program lives in a folder of
// its own, without a core beside it.
#include <gtest/gtest.h>

#include "app/bridge/core_test_support.h"
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>

#include "app/bridge/nuvic.h"

namespace app::bridge {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own, kept apart by the process id and the counter. What the
// loader sets up lasts for the whole process, so the order of the tests matters: the one that
// succeeds must stay last, because the one before it expects an uninitialised bridge.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vx-loader-" + std::to_string(getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_ / "exe");
    fs::create_directories(dir_ / "setting");
  }
  // The variable would outlive the test and point the next one at a deleted folder.
  void TearDown() override {
    ::unsetenv("VX_FFI_DIR");
    fs::remove_all(dir_);
  }
  // One byte of junk will do, as locateDesktopLibrary asks only whether the path exists and loads
  // nothing.
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(LoaderTest, CandidatesInOrder) {
  const auto exe = dir_ / "exe", setting = dir_ / "setting";
  const struct {
    const char* name;
    bool in_exe, in_setting;
    std::optional<fs::path> found;
  } cases[] = {
      {"both", true, true, exe / "libvx_ffi.so"},
      {"only the setting's folder", false, true, setting / "libvx_ffi.so"},
      {"neither", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both files go first, so that no case finds what the one before it left.
    fs::remove(exe / "libvx_ffi.so");
    fs::remove(setting / "libvx_ffi.so");
    if (c.in_exe) touch(exe / "libvx_ffi.so");
    if (c.in_setting) touch(setting / "libvx_ffi.so");
    auto r = locateDesktopLibrary(exe, setting.c_str());
    ASSERT_TRUE(r.has_value()) << c.name;
    // The outer value says that the search ran, the inner one that it found something; "neither"
    // is a success with nothing in it.
    ASSERT_EQ(r->has_value(), c.found.has_value()) << c.name;
    if (*r) {
      EXPECT_EQ((*r)->path, *c.found) << c.name;
    }
  }
  // The current directory is never searched.
  touch(fs::current_path() / "libvx_ffi.so");
  // The file is there to be found, so this fails if an empty setting is ever turned into a
  // relative path.
  auto r = locateDesktopLibrary(exe, "");
  fs::remove(fs::current_path() / "libvx_ffi.so");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(LoaderTest, AnotherBridgeLayoutFailsEveryAttemptWithBothHashes) {
  fs::copy_file(VX_STUB_CORE_PATH, dir_ / "setting" / "libvx_ffi.so");
  ::setenv("VX_FFI_DIR", (dir_ / "setting").c_str(), 1);
  // The second round shows that a failed attempt leaves nothing set: it opens the library again
  // and reports the same mismatch.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = VantorelixCoreLoader::ensureInitialized();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CallError::Kind::ContentHash);
    EXPECT_TRUE(r.error().text.contains(QStringLiteral("-1991446739")));
    // The stub's hash is expected in decimal, as 305419896.
    EXPECT_TRUE(r.error().text.contains(QString::number(0x12345678)));
    EXPECT_TRUE(r.error().text.contains(QStringLiteral("in VX_FFI_DIR")));
    EXPECT_FALSE(VantorelixCoreLoader::isInitialized());
  }
  auto api = VantorelixNuvic::instance().api();
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().kind, CallError::Kind::State);
}

TEST_F(LoaderTest, NoLibraryNowThenFoundByALaterAttempt) {
  ::setenv("VX_FFI_DIR", (dir_ / "setting").c_str(), 1);
  auto missing = VantorelixCoreLoader::ensureInitialized();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, CallError::Kind::Load);
  // With no file in either place the bare name goes to dlopen, hence this wording.
  EXPECT_TRUE(missing.error().text.contains(QStringLiteral("system's library search")));

  fs::copy_file(VX_REAL_CORE_PATH, dir_ / "setting" / "libvx_ffi.so");
  // The failure above was not remembered, so the same call now finds the copied file.
  auto found = VantorelixCoreLoader::ensureInitialized();
  ASSERT_TRUE(found.has_value()) << found.error().text.toStdString();
  EXPECT_TRUE(VantorelixCoreLoader::isInitialized());
  EXPECT_TRUE(VantorelixNuvic::instance().api().has_value());
  // Once set up, nothing is looked for again.
  fs::remove(dir_ / "setting" / "libvx_ffi.so");
  EXPECT_TRUE(VantorelixCoreLoader::ensureInitialized().has_value());
}

}  // namespace
}  // namespace app::bridge

VX_CORE_TEST_MAIN("loader")
