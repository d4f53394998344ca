/*
 * Picks the interface addresses that seem to belong to a phone sharing its network.
 * list_usb_network_adapters copies the system's address list into plain values, and
 * select_usb_adapters filters them by name, driver and subnet. The filter touches the system only
 * through the driver links below the given directory, so it also works on made-up input. Addresses
 * are judged one by one, so an adapter can appear several times or with only some of its
 * addresses.
 */
#include "core/usb/network_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace core::usb {
namespace {

// Changes only A to Z, so the result doesn't depend on the locale.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool has_keyword(const std::string& text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view k : {"usb", "rndis", "ncm", "iphone", "android"})
    if (lower.find(k) != std::string::npos) return true;
  return false;
}

// The kernel driver's name of interface `name`, or empty.
std::string driver_of(const std::string& sysfs_net, const std::string& name) {
  // An interface name is one path component.
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos)
    return {};
  const std::string link = sysfs_net + "/" + name + "/device/driver";
  char buf[4096];
  // readlink adds no terminating null, so the string is built from the returned length. A missing
  // link gives -1 and thus an empty driver name.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::string target(buf, static_cast<std::size_t>(n));
  // "../../../../bus/usb/drivers/ipheth" gives "ipheth".
  const std::size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool adapter_matches(const std::string& sysfs_net, const std::string& name) {
  // A match by name saves the driver lookup.
  if (has_keyword(name)) return true;
  const std::string driver = driver_of(sysfs_net, name);
  if (driver.empty()) return false;
  if (has_keyword(driver)) return true;  // rndis_host, cdc_ncm, ...
  // These names contain none of the keywords, so they need a comparison of their own, on the whole
  // name.
  for (std::string_view d : {"ipheth", "cdc_ether", "cdc_eem"})
    if (driver == d) return true;
  return false;
}

bool is_loopback(const IpAddress& a) {
  // The whole 127.x.x.x block is loopback, not just 127.0.0.1.
  if (!a.is_v6) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kLoop;
}

bool is_tethering_subnet(const IpAddress& a) {
  return !a.is_v6 &&
         ((a.bytes[0] == 172 && a.bytes[1] == 20 && a.bytes[2] == 10) ||
          (a.bytes[0] == 192 && a.bytes[1] == 168 && a.bytes[2] == 42));
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                        std::uint8_t d) {
  // The twelve unused bytes stay zero. Equality compares all sixteen, so leftovers there would
  // make equal IPv4 addresses differ.
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::string IpAddress::to_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::vector<UsbNetworkAdapter> select_usb_adapters(
    const std::vector<InterfaceAddress>& addresses,
    const std::string& sysfs_net) {
  std::vector<UsbNetworkAdapter> out;
  for (const InterfaceAddress& a : addresses) {
    if (is_loopback(a.address)) continue;
    const bool matched = adapter_matches(sysfs_net, a.name);
    if (matched || is_tethering_subnet(a.address))
      out.push_back({a.name, a.address});
  }
  return out;
}

std::vector<UsbNetworkAdapter> list_usb_network_adapters(
    const std::string& sysfs_net) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs reports a null address for an interface that has none.
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    InterfaceAddress a;
    // The name must be copied, because the list is freed before the filter runs.
    a.name = i->ifa_name;
    if (i->ifa_addr->sa_family == AF_INET) {
      // The socket structure holds the address in network byte order, so bytes[0] is the first
      // octet, as the loopback and subnet checks expect.
      std::memcpy(a.address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                  4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.address.is_v6 = true;
      std::memcpy(
          a.address.bytes.data(),
          &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      // Other families, such as link-layer entries, carry no IP address.
      continue;
    }
    addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return select_usb_adapters(addresses, sysfs_net);
}

}  // namespace core::usb
