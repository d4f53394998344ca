// Reading the usbmuxd device-list reply. The reply is scanned as text for
// the few keys it needs, never parsed as XML, so no DTD or entity is ever
// processed. Pure; linear in the reply's length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::usb {

// One attached Apple device as usbmuxd lists it.
struct UsbmuxdDevice {
  std::string serial_number;                // never empty
  std::optional<std::uint32_t> product_id;  // read, not used further
  std::uint32_t device_id = 0;

  bool operator==(const UsbmuxdDevice&) const = default;
};

// Returns the text between the first "<tag>" and the first "</tag>" after
// it, white space trimmed; nothing when either is missing.
std::optional<std::string> find_tag_text(std::string_view text,
                                         std::string_view tag);

// Returns the <string> value after the first "<key>key</key>"; nothing when
// either is missing.
std::optional<std::string> find_key_string(std::string_view text,
                                           std::string_view key);

// Returns the USB-connected devices of a reply, in reply order; entries
// without a valid DeviceID or a non-empty SerialNumber, or whose
// ConnectionType is not "USB", are skipped.
std::vector<UsbmuxdDevice> parse_usbmuxd_device_list(std::string_view text);

}  // namespace core::usb
