/*
 * Runs the plist scanning functions on replies built as plain strings, with no socket involved.
 * Two builders supply the device entries: a flat one whose optional keys can be left out, and a
 * nested one that repeats DeviceID. The cases go from the single-tag helpers up to whole lists,
 * covering reply order, skipped entries, nested entries and a very large input without values.
 */
#include "core/usb/usbmux_plist.h"

#include <gtest/gtest.h>

namespace core::usb {
namespace {

// One device entry with a single DeviceID key.
std::string device(const std::string& id, const std::string& serial,
                   const std::string& conn = "USB",
                   const std::string& product = "<integer>4776</integer>") {
  // `id` goes in unchecked, so a caller can produce malformed numbers such as "5a" or an empty
  // integer.
  std::string s = "<dict><key>DeviceID</key><integer>" + id + "</integer>";
  // An empty `conn` drops the key together with its value, which differs from writing an empty
  // string.
  if (!conn.empty())
    s += "<key>ConnectionType</key><string>" + conn + "</string>";
  // `product` brings its own tags, so a test can supply an integer that does not parse.
  if (!product.empty()) s += "<key>ProductID</key>" + product;
  if (!serial.empty())
    s += "<key>SerialNumber</key><string>" + serial + "</string>";
  return s + "</dict>";
}

// One device entry as usbmuxd writes it: DeviceID outside and again inside
// Properties, where ConnectionType comes first.
std::string nested_device(const std::string& id, const std::string& serial,
                          const std::string& conn) {
  // ConnectionType stands between the two DeviceID keys and SerialNumber after the second, so the
  // text following either key alone never holds both.
  return "<dict><key>DeviceID</key><integer>" + id +
         "</integer><key>MessageType</key><string>Attached</string>"
         "<key>Properties</key><dict><key>ConnectionSpeed</key><integer>"
         "480000000</integer><key>ConnectionType</key><string>" +
         conn + "</string><key>DeviceID</key><integer>" + id +
         "</integer><key>LocationID</key><integer>0</integer>"
         "<key>ProductID</key><integer>4776</integer><key>SerialNumber</key>"
         "<string>" +
         serial + "</string></dict></dict>";
}

TEST(UsbmuxPlistTest, TagAndKeyHelpers) {
  EXPECT_EQ(find_tag_text("<a> x </a>", "a"), "x");
  // The search for the closing tag starts after the opening one, so the stray "</a>" in front is
  // ignored.
  EXPECT_EQ(find_tag_text("</a><a>y</a>", "a"), "y");
  EXPECT_EQ(find_tag_text("<a>y", "a"), std::nullopt);
  EXPECT_EQ(find_tag_text("y</a>", "a"), std::nullopt);
  EXPECT_EQ(find_key_string("<key>K</key>\n <string> v </string>", "K"), "v");
  EXPECT_EQ(find_key_string("<string>v</string><key>K</key>", "K"),
            std::nullopt);
  // Key names match case-sensitively.
  EXPECT_EQ(find_key_string("<key>k</key><string>v</string>", "K"),
            std::nullopt);
}

TEST(UsbmuxPlistTest, ListsUsbDevicesInOrder) {
  const std::string reply =
      "<?xml version=\"1.0\"?><plist><dict><key>DeviceList</key><array>" +
      device("3", "00008030-AAA") + device("12", "BBB", "", "") +
      "</array></dict></plist>";
  auto devices = parse_usbmuxd_device_list(reply);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], (UsbmuxdDevice{"00008030-AAA", 4776, 3}));
  // No ConnectionType key: listed; no ProductID: none.
  EXPECT_EQ(devices[1], (UsbmuxdDevice{"BBB", std::nullopt, 12}));
}

TEST(UsbmuxPlistTest, SkipsBadEntries) {
  // `want` is the number of devices listed. 4294967295 is the largest value device_id can hold;
  // 4294967296 must be skipped, not wrapped to 0.
  struct Case {
    std::string reply;
    std::size_t want;
  } cases[] = {
      {device("5", "S", "Network"), 0},
      {device("5", "S", "usb"), 0},
      {device("5", ""), 0},
      {device("+5", "S"), 1},
      {device("-5", "S"), 0},
      {device("5a", "S"), 0},
      {device("4294967295", "S"), 1},
      {device("4294967296", "S"), 0},
      {device("", "S"), 0},
      {"<key>DeviceID</key>", 0},
      {"<key>DeviceID</key><integer>7</integer>", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(parse_usbmuxd_device_list(c.reply).size(), c.want);
  }
  // The count above does not show which number "+5" became, so the value is checked here.
  auto plus = parse_usbmuxd_device_list(device("+5", "S"));
  EXPECT_EQ(plus.at(0).device_id, 5u);
  // An unreadable ProductID costs only that field; the entry itself stays listed.
  auto bad_product = parse_usbmuxd_device_list(
      device("5", "S", "USB", "<integer>x</integer>"));
  EXPECT_EQ(bad_product.at(0).product_id, std::nullopt);
}

TEST(UsbmuxPlistTest, NestedEntriesKeepTheirConnectionType) {
  // The Network entry sits between two USB ones, so a connection type leaking from a neighbour
  // would either list device 2 or lose device 1 or 3.
  auto d = parse_usbmuxd_device_list(
      "<plist><dict><key>DeviceList</key><array>" +
      nested_device("1", "USBSER", "USB") +
      nested_device("2", "NETSER", "Network") +
      nested_device("3", "USB3", "USB") + "</array></dict></plist>");
  EXPECT_EQ(
      d, (std::vector<UsbmuxdDevice>{{"USBSER", 4776, 1}, {"USB3", 4776, 3}}));
  // A flat entry without ConnectionType after a Network one is still listed.
  auto flat = parse_usbmuxd_device_list(device("1", "A", "Network") +
                                        device("2", "B", ""));
  EXPECT_EQ(flat, (std::vector<UsbmuxdDevice>{{"B", 4776, 2}}));
}

TEST(UsbmuxPlistTest, ManyKeysWithoutValuesStayLinear) {
  // 50,000 DeviceID keys and no integer: a rescan of the rest per key would
  // take seconds.
  std::string reply;
  // Each key is 19 characters, so the reply is 950,000 long, close to the largest packet the
  // client accepts.
  for (int i = 0; i < 50'000; ++i) reply += "<key>DeviceID</key>";
  EXPECT_TRUE(parse_usbmuxd_device_list(reply).empty());
  std::string tail = reply +
                     "<integer>9</integer><key>SerialNumber</key>"
                     "<string>Z</string>";
  // Every key finds the same integer; only the last region has a serial.
  auto d = parse_usbmuxd_device_list(tail);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].device_id, 9u);
}

}  // namespace
}  // namespace core::usb
