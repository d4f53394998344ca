// The usbmuxd reply scan on any text: no crash, no hang, and every device it
// returns has a serial number.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/usb/usbmux_plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& d : core::usb::parse_usbmuxd_device_list(text))
    if (d.serial_number.empty()) std::abort();
  (void)core::usb::find_tag_text(text, "integer");
  (void)core::usb::find_key_string(text, "SerialNumber");
  return 0;
}
