/*
 * Reads device records out of property-list XML by plain substring search, so tags must be spelled
 * exactly as expected and entities stay undecoded. parse_usbmuxd_device_list steps from one
 * DeviceID key to the next and looks up the other fields in the text between them. The id and
 * connection type of the previous key are carried along, since one device can span two keys.
 */
#include "core/usb/usbmux_plist.h"

#include "core/usb/text_scan.h"

namespace core::usb {
namespace {

constexpr std::string_view kDeviceIdKey = "<key>DeviceID</key>";

// u32 in decimal: an optional '+', then one or more digits, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps n within 64 bits: it is at most 4294967295 before a step and
    // so at most 42949672959 after it. 4294967296 is refused.
    if (n > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The first occurrence of `needle` at or after a position, remembered so
// that rising positions cost one pass over the text in all.
class NextFinder {
 public:
  NextFinder(std::string_view text, std::string needle)
      : text_(text), needle_(std::move(needle)) {}
  // After a search from 10 that found 50, any position from 10 to 50 gets 50 without a new search,
  // while 51 starts one. A search that found nothing also answers for all later positions.
  std::size_t at_or_after(std::size_t from) {
    const bool reusable = searched_from_ != std::string_view::npos &&
                          from >= searched_from_ &&
                          (found_ == std::string_view::npos || found_ >= from);
    if (!reusable) {
      found_ = text_.find(needle_, from);
      searched_from_ = from;
    }
    return found_;
  }
  std::size_t size() const { return needle_.size(); }

 private:
  // Only a view is kept, so the text must outlive the finder.
  std::string_view text_;
  std::string needle_;
  std::size_t searched_from_ = std::string_view::npos;
  std::size_t found_ = std::string_view::npos;
};

}  // namespace

std::optional<std::string> find_tag_text(std::string_view text,
                                         std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t o = text.find(open);
  if (o == std::string_view::npos) return std::nullopt;
  const std::size_t start = o + open.size();
  // Searching behind the opening tag ignores closing tags that come earlier.
  const std::size_t c = text.find(close, start);
  if (c == std::string_view::npos) return std::nullopt;
  return std::string(trim_white_space(text.substr(start, c - start)));
}

std::optional<std::string> find_key_string(std::string_view text,
                                           std::string_view key) {
  const std::string element = "<key>" + std::string(key) + "</key>";
  const std::size_t k = text.find(element);
  if (k == std::string_view::npos) return std::nullopt;
  return find_tag_text(text.substr(k + element.size()), "string");
}

std::vector<UsbmuxdDevice> parse_usbmuxd_device_list(std::string_view text) {
  std::vector<UsbmuxdDevice> out;
  NextFinder keys(text, std::string(kDeviceIdKey));
  NextFinder opens(text, "<integer>");
  NextFinder closes(text, "</integer>");
  std::size_t pos = 0;
  std::optional<std::uint32_t> previous_id;
  std::optional<std::string> previous_type;
  while (true) {
    const std::size_t k = keys.at_or_after(pos);
    if (k == std::string_view::npos) break;
    const std::size_t r = k + kDeviceIdKey.size();  // R = text[r..]
    // Moved on before any continue, so each round makes progress and the loop ends.
    pos = r;
    // find_tag_text(R, "integer"), with the searches shared across devices.
    const std::size_t o = opens.at_or_after(r);
    if (o == std::string_view::npos) continue;
    const std::size_t c = closes.at_or_after(o + opens.size());
    if (c == std::string_view::npos) continue;
    const std::size_t start = o + opens.size();
    auto device_id = parse_u32(trim_white_space(text.substr(start, c - start)));
    if (!device_id) {
      // An unreadable id breaks the chain, so the next key can't inherit a type across it.
      previous_id.reset();
      continue;
    }

    // The finder remembers this position, and the next round's search from pos reuses it.
    const std::size_t next = keys.at_or_after(r);
    const std::string_view region = text.substr(
        r, next == std::string_view::npos ? std::string_view::npos : next - r);
    // usbmuxd names DeviceID twice per device, outside and inside its
    // Properties, and ConnectionType sits between the two: the inner
    // occurrence inherits the type of the outer one with the same id.
    auto type = find_key_string(region, "ConnectionType");
    const bool same_device = previous_id == device_id;
    previous_id = device_id;
    // With an outer id 7 of type "Network" and an inner id 7 without a type, the inner one becomes
    // "Network" and is skipped although it has a serial.
    if (!type && same_device) type = previous_type;
    // Must be stored before the USB check, or the inner key of a skipped device would have nothing
    // to inherit.
    previous_type = type;
    // A device with no known type is kept.
    if (type && *type != "USB") continue;
    auto serial = find_key_string(region, "SerialNumber");
    // An outer key whose region has no serial ends here, so the device is added once, by its inner
    // key.
    if (!serial || serial->empty()) continue;
    std::optional<std::uint32_t> product_id;
    constexpr std::string_view kProductKey = "<key>ProductID</key>";
    // A missing or unreadable product id leaves the field empty but keeps the device.
    if (std::size_t p = region.find(kProductKey); p != std::string_view::npos)
      if (auto v =
              find_tag_text(region.substr(p + kProductKey.size()), "integer"))
        product_id = parse_u32(*v);
    out.push_back({std::move(*serial), product_id, *device_id});
  }
  return out;
}

}  // namespace core::usb
