// The list of phones attached by USB, from three sources: network adapters,
// usbmuxd and adb. Blocking; keeps no state between calls.
#pragma once

#include <string>
#include <vector>

#include "core/usb/adb_process.h"
#include "core/usb/network_adapters.h"
#include "core/usb/usbmuxd_client.h"

namespace core::usb {

// One entry for the UI.
struct UsbPhoneInfo {
  std::string id;
  std::string platform;
  std::string display_name;
  std::string transport;
  std::string serial_or_ip;
  bool operator==(const UsbPhoneInfo&) const = default;
};

// Where the sources are; tests point them at fakes.
struct UsbScanOptions {
  std::string sysfs_net = SYSFS_NET;
  UsbmuxdAddress usbmuxd{};
  std::chrono::milliseconds usbmuxd_timeout = USBMUXD_TIMEOUT_MS;
  AdbOptions adb{};
};

UsbPhoneInfo to_phone_info(const UsbNetworkAdapter& adapter);
UsbPhoneInfo to_phone_info(const UsbmuxdDevice& device);
UsbPhoneInfo to_phone_info(const AdbDevice& device);

// Adapters, then usbmuxd devices, then adb devices, nothing merged. Never
// fails: a failing source adds no entries.
std::vector<UsbPhoneInfo> list_usb_phones(const UsbScanOptions& options = {});

}  // namespace core::usb
