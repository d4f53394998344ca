// Reading the output of `adb devices -l`. Pure; safe on any bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::usb {

// One Android device in the "device" state.
struct AdbDevice {
  std::string serial;  // 1..64 of [A-Za-z0-9-.:_], not starting with '-'
  std::optional<std::string> model;  // '_' turned into blanks

  bool operator==(const AdbDevice&) const = default;
};

// Returns the devices of one output text: the heading line skipped, lines
// not in the "device" state or with a bad serial skipped.
std::vector<AdbDevice> parse_adb_devices(std::string_view text);

}  // namespace core::usb
