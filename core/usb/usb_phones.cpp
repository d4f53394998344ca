/*
 * Queries the three sources one after another on the calling thread, so their waiting times add
 * up. Each result passes through the to_phone_info overload for its type, which puts a source
 * prefix before the id to keep ids of different sources apart.
 */
#include "core/usb/usb_phones.h"

namespace core::usb {

UsbPhoneInfo to_phone_info(const UsbNetworkAdapter& adapter) {
  return {"ncm-" + adapter.name, "Android / iOS",
          "USB Network (" + adapter.name + ")", "USB-NCM / RNDIS",
          adapter.address.to_text()};
}

UsbPhoneInfo to_phone_info(const UsbmuxdDevice& device) {
  const std::string id = std::to_string(device.device_id);
  return {"ios-" + id, "iOS", "iPhone/iPad (USB #" + id + ")", "Apple usbmuxd",
          device.serial_number};
}

UsbPhoneInfo to_phone_info(const AdbDevice& device) {
  // Only a missing model falls back to the serial; an empty one is shown as it is.
  return {"adb-" + device.serial, "Android",
          device.model ? *device.model : "Android (" + device.serial + ")",
          "Android ADB Reverse", device.serial};
}

std::vector<UsbPhoneInfo> list_usb_phones(const UsbScanOptions& options) {
  std::vector<UsbPhoneInfo> out;
  for (const auto& a : list_usb_network_adapters(options.sysfs_net))
    out.push_back(to_phone_info(a));
  // No value from this source adds nothing, and the scan goes on to adb.
  if (auto devices =
          list_usbmuxd_devices(options.usbmuxd, options.usbmuxd_timeout))
    for (const auto& d : *devices) out.push_back(to_phone_info(d));
  for (const auto& d : list_adb_devices(options.adb))
    out.push_back(to_phone_info(d));
  return out;
}

}  // namespace core::usb
