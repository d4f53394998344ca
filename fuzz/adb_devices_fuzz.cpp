// `adb devices -l` output of any bytes, decoded as the runner decodes it:
// the decode yields UTF-8 and every device has a well-formed serial.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/utf8.h"
#include "core/usb/adb_devices.h"
#include "core/usb/text_scan.h"

namespace {

bool serial_ok(const std::string& s) {
  if (s.empty() || s.size() > 64 || s[0] == '-') return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = core::usb::utf8_lossy(raw);
  if (!core::is_valid_utf8(text)) std::abort();
  if (core::is_valid_utf8(raw) && text != raw) std::abort();
  for (const auto& d : core::usb::parse_adb_devices(text))
    if (!serial_ok(d.serial)) std::abort();
  (void)core::usb::parse_adb_devices(raw);
  return 0;
}
