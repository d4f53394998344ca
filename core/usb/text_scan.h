// Small text helpers shared by the usbmuxd and adb readers: Unicode white
// space and lossy UTF-8 decoding. Pure; safe on any bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::usb {

// Removes Unicode White_Space characters at both ends.
std::string_view trim_white_space(std::string_view text);

// Splits at runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Decodes `bytes` as UTF-8, each maximal invalid subsequence replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace core::usb
