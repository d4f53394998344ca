/*
 * Checks the record helpers on hand-built maps and on a table of addresses. An address row is
 * parsed by asio and then rendered, so its input may be spelled differently from the expected
 * text. The device tests insert records out of slot order to show that results follow the map's
 * keys.
 */
#include "core/service/records.h"

#include <gtest/gtest.h>

namespace core::service {
namespace {

struct AddressCase {
  const char* input;
  const char* text;
  const char* transport;
};

TEST(RecordsTest, AddressTextAndTransport) {
  const AddressCase cases[] = {
      {"192.168.1.20", "192.168.1.20", "Wi-Fi"},
      {"127.0.0.1", "127.0.0.1", "USB"},
      {"127.5.6.7", "127.5.6.7", "USB"},
      {"128.0.0.1", "128.0.0.1", "Wi-Fi"},
      {"::1", "::1", "USB"},
      {"::", "::", "Wi-Fi"},
      {"fe80::1", "fe80::1", "Wi-Fi"},
      {"2001:0DB8::0001", "2001:db8::1", "Wi-Fi"},
      // A single zero group is not shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "Wi-Fi"},
      // The longest run is shortened, the first of equal runs.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "Wi-Fi"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "Wi-Fi"},
      {"1::", "1::", "Wi-Fi"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "Wi-Fi"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "Wi-Fi"},
      // Only the mapped prefix is written with a dotted tail.
      {"::c000:201", "::c000:201", "Wi-Fi"},
      {"64:ff9b::c000:201", "64:ff9b::c000:201", "Wi-Fi"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto address = asio::ip::make_address(c.input);
    EXPECT_EQ(ip_address_text(address), c.text);
    EXPECT_EQ(transport_text(address), c.transport);
  }
}

// Sets only what these tests search by or compare. The slot given here must also be used as the
// map key.
ConnectedDevice device(std::uint8_t slot, std::uint8_t key_byte,
                       std::string name, std::string transport = "Wi-Fi") {
  ConnectedDevice d;
  d.slot = slot;
  d.device_name = std::move(name);
  d.transport = std::move(transport);
  d.peer_key.bytes.fill(key_byte);
  return d;
}

TEST(RecordsTest, FindsTheFirstSeatedPhoneWithTheKey) {
  ConnectedDeviceMap devices;
  // Slots 1 and 3 share key 7 and the higher one goes in first, so a search in insertion order
  // would return the wrong record.
  devices.emplace(3, device(3, 7, "late"));
  devices.emplace(1, device(1, 7, "early"));
  devices.emplace(2, device(2, 9, "other"));
  crypto::PeerPublicKey key;
  key.bytes.fill(7);
  // The cast picks the const overload; the call further down takes the other one.
  const ConnectedDevice* found =
      find_device_by_key(static_cast<const ConnectedDeviceMap&>(devices), key);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->slot, 1);
  // Byte 31 alone now differs, so a comparison that stopped earlier would still find a match.
  key.bytes[31] = 8;
  EXPECT_EQ(find_device_by_key(devices, key), nullptr);
}

TEST(RecordsTest, SummariesFollowSlotOrder) {
  ConnectedDeviceMap devices;
  devices.emplace(2, device(2, 1, "Pixel", "USB"));
  devices.emplace(0, device(0, 2, "iPhone"));
  const std::vector<ConnectedDeviceSummary> expected = {{"iPhone", 0, "Wi-Fi"},
                                                        {"Pixel", 2, "USB"}};
  EXPECT_EQ(connected_device_summaries(devices), expected);
}

}  // namespace
}  // namespace core::service
