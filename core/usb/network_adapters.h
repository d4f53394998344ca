// Network adapters that look like a phone sharing its network over USB.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace core::usb {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                      std::uint8_t d);
  // Dotted decimal, or the standard compressed IPv6 form.
  std::string to_text() const;
  bool operator==(const IpAddress&) const = default;
};

// One interface address as the enumeration reports it.
struct InterfaceAddress {
  std::string name;
  IpAddress address;
};

struct UsbNetworkAdapter {
  std::string name;  // as reported, case unchanged
  IpAddress address;
  bool operator==(const UsbNetworkAdapter&) const = default;
};

// Where the kernel lists network interfaces; tests point it elsewhere.
inline constexpr const char* SYSFS_NET = "/sys/class/net";

// Keeps, in order, the addresses of adapters that count as USB phones:
// loopback addresses never; IPv4 and IPv6 when the adapter matches (its name,
// or the name of its kernel driver under `sysfs_net`/<name>/device/driver,
// contains usb, rndis, ncm, iphone or android in any case, or the driver is
// a USB tethering one: ipheth, cdc_ether, cdc_eem); IPv4 also when it is
// 172.20.10.x or 192.168.42.x whatever the adapter.
std::vector<UsbNetworkAdapter> select_usb_adapters(
    const std::vector<InterfaceAddress>& addresses,
    const std::string& sysfs_net = SYSFS_NET);

// The machine's interface addresses (getifaddrs) through
// select_usb_adapters(); empty when the enumeration fails.
std::vector<UsbNetworkAdapter> list_usb_network_adapters(
    const std::string& sysfs_net = SYSFS_NET);

}  // namespace core::usb
