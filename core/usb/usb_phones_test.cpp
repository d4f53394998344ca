/*
 * Checks the record built for each kind of device, then whole scans in which usbmuxd is
 * unreachable and adb is either missing or fake. The adapter source stays real, so the
 * expectations must allow for whatever interfaces the machine has.
 */
#include "core/usb/usb_phones.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace core::usb {
namespace {

using namespace std::chrono_literals;

TEST(UsbPhonesTest, RecordsPerSource) {
  EXPECT_EQ(to_phone_info(UsbNetworkAdapter{"Ethernet 3",
                                            IpAddress::v4(192, 168, 42, 129)}),
            (UsbPhoneInfo{"ncm-Ethernet 3", "Android / iOS",
                          "USB Network (Ethernet 3)", "USB-NCM / RNDIS",
                          "192.168.42.129"}));
  // The last value, 42, is the device id that appears in the id and the display name; the product
  // id 1 isn't shown.
  EXPECT_EQ(to_phone_info(UsbmuxdDevice{"SER", 1, 42}),
            (UsbPhoneInfo{"ios-42", "iOS", "iPhone/iPad (USB #42)",
                          "Apple usbmuxd", "SER"}));
  EXPECT_EQ(to_phone_info(AdbDevice{"emulator-5554", "Tablet A7 Lite"}),
            (UsbPhoneInfo{"adb-emulator-5554", "Android", "Tablet A7 Lite",
                          "Android ADB Reverse", "emulator-5554"}));
  EXPECT_EQ(to_phone_info(AdbDevice{"S1", ""}).display_name, "");
  EXPECT_EQ(to_phone_info(AdbDevice{"S1", std::nullopt}).display_name,
            "Android (S1)");
}

TEST(UsbPhonesTest, MissingSourcesGiveOnlyAdapterEntries) {
  UsbScanOptions o;
  o.usbmuxd = {{127, 0, 0, 1}, 1};  // nothing listens on port 1
  o.usbmuxd_timeout = 100ms;
  o.adb.program = "vx-no-such-adb-program";
  std::vector<UsbPhoneInfo> want;
  // The expected entries come from a second live enumeration, so the interfaces must not change
  // between the two calls.
  for (const auto& a : list_usb_network_adapters())
    want.push_back(to_phone_info(a));
  EXPECT_EQ(list_usb_phones(o), want);
}

TEST(UsbPhonesTest, AdbEntriesComeLast) {
  UsbScanOptions o;
  o.usbmuxd = {{127, 0, 0, 1}, 1};
  o.usbmuxd_timeout = 100ms;
  // A path with a slash is run directly, so PATH needs no change here.
  o.adb.program = std::string(VX_FAKE_ADB_DIR) + "/adb";
  setenv("VX_FAKE_ADB_MODE", "normal", 1);
  auto phones = list_usb_phones(o);
  unsetenv("VX_FAKE_ADB_MODE");
  ASSERT_GE(phones.size(), 2u);
  // Counted from the end, because an unknown number of adapter entries may come first.
  EXPECT_EQ(phones[phones.size() - 2].id, "adb-emulator-5554");
  EXPECT_EQ(phones.back().id, "adb-192.168.1.9:5555");
}

}  // namespace
}  // namespace core::usb
