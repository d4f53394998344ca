/*
 * Feeds literal texts to parse_adb_devices: one realistic listing, then a table of edge cases,
 * then the length limit of a serial. Table texts that expect a device begin with a filler line
 * "h", because the parser drops the first line whatever it holds. Whole records are compared, so
 * an empty model and a missing one count as different.
 */
#include "core/usb/adb_devices.h"

#include <gtest/gtest.h>

namespace core::usb {
namespace {

TEST(AdbDevicesTest, ParsesDeviceLines) {
  auto d = parse_adb_devices(
      "List of devices attached\n"
      "emulator-5554 device product:sdk model:Tablet_A7_Lite device:emu\n"
      "ZX1 unauthorized usb:1-1\n"
      "\n");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], (AdbDevice{"emulator-5554", "Tablet A7 Lite"}));
}

TEST(AdbDevicesTest, LineRules) {
  struct Case {
    const char* text;
    std::vector<AdbDevice> want;
  } cases[] = {
      {"emulator-5554 device\n", {}},  // first line always skipped
      {"h\nS1 device model:\n", {{"S1", ""}}},
      {"h\nS1 device usb:1 model:A_B model:C\n", {{"S1", "A B"}}},
      {"h\nS1 device\r\nS2\tdevice\r\n",
       {{"S1", std::nullopt}, {"S2", std::nullopt}}},
      {"h\n   S1   device   \n", {{"S1", std::nullopt}}},
      {"h\nS1 offline\nS2 Device\nS3\n", {}},
      {"h\na/b device\n-x device\n", {}},
      {"h\n192.168.1.9:5555 device\n", {{"192.168.1.9:5555", std::nullopt}}},
      {"h\nS1 device xmodel:Q\n", {{"S1", std::nullopt}}},
      {"", {}},
      {"h", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_adb_devices(c.text), c.want);
  }
  // The limit is inclusive: 64 characters are kept, and one more drops the line.
  const std::string s64(64, 's');
  EXPECT_EQ(parse_adb_devices("h\n" + s64 + " device\n").size(), 1u);
  EXPECT_TRUE(parse_adb_devices("h\n" + s64 + "s device\n").empty());
}

}  // namespace
}  // namespace core::usb
