/*
 * Converts addresses between raw bytes, text and the shared socket address. The factories start
 * from a zeroed array, so the twelve bytes IPv4 leaves unused stay equal, which the defaulted
 * comparison over all sixteen needs.
 */
#include "core/discovery/ip_address.h"

#include <arpa/inet.h>

namespace core::discovery {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                        std::uint8_t d) {
  IpAddress ip;
  ip.family = Family::V4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddress ip;
  ip.family = Family::V6;
  ip.bytes = b;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress ip;
  // Only 1 means success; inet_pton returns 0 for malformed text and -1 for an unsupported family.
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = Family::V4;
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = Family::V6;
    return ip;
  }
  return std::nullopt;
}

bool IpAddress::is_loopback() const {
  if (family == Family::V4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoop;
}

std::string IpAddress::to_text() const {
  // Sized for the longest IPv6 text with its terminator, and zeroed so that a failed conversion
  // gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buf,
            sizeof buf);
  return buf;
}

IpAddress IpAddress::of(const SocketAddress& a) {
  IpAddress ip;
  ip.family = a.is_v6() ? Family::V6 : Family::V4;
  // Copies all sixteen bytes for either family, as with_port() does; only the port is lost.
  ip.bytes = a.ip;
  return ip;
}

SocketAddress IpAddress::with_port(std::uint16_t port) const {
  SocketAddress a;
  a.family = is_v6() ? SocketAddress::Family::V6 : SocketAddress::Family::V4;
  a.ip = bytes;
  a.port = port;
  return a;
}

}  // namespace core::discovery
