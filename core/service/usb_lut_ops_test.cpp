/*
 * Checks LUT loading and the USB scan against private cores in temporary folders. Small .cube
 * texts are generated in memory and pushed through load_cube_lut(), and the returned snapshot
 * shows what was kept. The scan runs against a shell script that plays the part of adb, so no
 * phone is needed.
 */
#include "core/service/usb_lut_ops.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/service/test_core.h"

namespace core::service {
namespace {

using testing::make_private_core;
using testing::make_temp_dir;
using testing::poison;

// Returns a .cube text of an identity-like table with `size` points per
// axis.
std::string cube_text(std::uint32_t size, const char* title_line = nullptr) {
  // Red runs fastest: size 2 starts with "0 0 0", "1 0 0", "0 1 0". The size must be at least 2,
  // as each value is divided by size - 1.
  std::string out = "# test table\n";
  if (title_line) out += fmt::format("{}\n", title_line);
  out += fmt::format("LUT_3D_SIZE {}\n", size);
  for (std::uint32_t b = 0; b < size; ++b)
    for (std::uint32_t g = 0; g < size; ++g)
      for (std::uint32_t r = 0; r < size; ++r)
        out += fmt::format("{} {} {}\n", r / float(size - 1),
                           g / float(size - 1), b / float(size - 1));
  return out;
}

// Each test gets its own core, so a poisoned lock or a loaded table does not carry over.
class LutLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = make_private_core();
    ASSERT_TRUE(core_);
  }
  std::shared_ptr<CoreState> core_;
};

TEST_F(LutLoadTest, LoadsAndReplacesTheTable) {
  ASSERT_TRUE(update_studio_fx(core_, {.zoom = 2.0f, .lut_intensity = 0.5f}));
  auto fx = load_cube_lut(core_, cube_text(2));
  ASSERT_TRUE(fx) << fx.error();
  EXPECT_EQ(fx->lut_title, "Untitled LUT");
  EXPECT_EQ(fx->lut_size, 2u);
  EXPECT_EQ(fx->zoom, 2.0f);  // a load leaves the effect values alone
  EXPECT_EQ(fx->lut_intensity, 0.5f);

  fx = load_cube_lut(core_, cube_text(3, "TITLE \"Warm Film\""));
  ASSERT_TRUE(fx) << fx.error();
  EXPECT_EQ(fx->lut_title, "Warm Film");
  EXPECT_EQ(fx->lut_size, 3u);
  auto lut = core_->lut.read();
  ASSERT_TRUE(lut && **lut);
  // 3 * 3 * 3 entries for size 3.
  EXPECT_EQ((**lut)->entries.size(), 27u);
}

TEST_F(LutLoadTest, ParseErrorsKeepTheCurrentTable) {
  ASSERT_TRUE(load_cube_lut(core_, cube_text(2, "TITLE \"First\"")));
  // One byte over the limit, 8388608 + 1. The text is one long comment without a header, so the
  // expected message also shows that the size is checked first.
  const std::string too_large(media::LUT_MAX_BYTES + 1, '#');
  // In the third case size 2 calls for 2 * 2 * 2 = 8 rows and one is given, hence
  // count_mismatch(8, 1).
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"0 0 0\n1 1 1\n", "missing LUT_3D_SIZE header"},
      {too_large, "LUT file exceeds 8 MiB limit (8388609 bytes)"},
      {"LUT_3D_SIZE 2\n0 0 0\n", media::fmt_cube_lut_error(
                                     media::CubeLutError::count_mismatch(8, 1))},
      {"LUT_3D_SIZE 1\n", media::fmt_cube_lut_error(
                              media::CubeLutError::unsupported_size(1))},
  };
  for (const Case& c : cases) {
    auto fx = load_cube_lut(core_, c.text);
    ASSERT_FALSE(fx);
    EXPECT_EQ(fx.error(), c.want);
  }
  auto fx = get_studio_fx(core_);
  ASSERT_TRUE(fx);
  EXPECT_EQ(fx->lut_title, "First");
  EXPECT_EQ(fx->lut_size, 2u);
}

TEST_F(LutLoadTest, PoisonedLocks) {
  // The load still succeeds, but the snapshot reports no table.
  poison(core_->lut);
  auto fx = load_cube_lut(core_, cube_text(2));
  ASSERT_TRUE(fx) << fx.error();
  EXPECT_EQ(fx->lut_title, std::nullopt);
  EXPECT_EQ(fx->lut_size, std::nullopt);

  // The snapshot needs this lock, so now the whole load fails although the text parses.
  poison(core_->fx);
  EXPECT_EQ(load_cube_lut(core_, cube_text(2)).error(), "fx lock poisoned");
}

TEST(UsbScanTest, PassesTheSourcesListOn) {
  auto core = make_private_core();
  ASSERT_TRUE(core);
  const auto dir = make_temp_dir();
  const auto adb = dir / "adb";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(adb);
    // Prints the same list whatever its arguments. SER1 names a model, whose underscore should
    // come back as a space; SER2 names none.
    f << "#!/bin/sh\n"
         "printf 'List of devices attached\\n'\n"
         "printf 'SER1 device model:Pixel_9\\n'\n"
         "printf 'SER2 device\\n'\n";
  }
  ASSERT_EQ(::chmod(adb.c_str(), 0700), 0);

  usb::UsbScanOptions options;
  options.sysfs_net = (dir / "no-sysfs").string();
  options.usbmuxd = {{127, 0, 0, 1}, 1};  // nothing listens on port 1
  options.usbmuxd_timeout = std::chrono::milliseconds(100);
  options.adb.program = adb.string();
  auto phones = scan_usb_phones(core, options);
  ASSERT_TRUE(phones) << phones.error();
  ASSERT_GE(phones->size(), 2u);
  // Counted from the end, because the host's own adapters may come first.
  const auto n = phones->size();
  EXPECT_EQ((*phones)[n - 2],
            (usb::UsbPhoneInfo{"adb-SER1", "Android", "Pixel 9",
                               "Android ADB Reverse", "SER1"}));
  EXPECT_EQ((*phones)[n - 1].id, "adb-SER2");
  // Whatever precedes them are USB-looking network adapters of this host.
  for (std::size_t i = 0; i + 2 < n; ++i)
    EXPECT_EQ((*phones)[i].transport, "USB-NCM / RNDIS");
}

}  // namespace
}  // namespace core::service
