/*
 * Converts IP addresses and address-port pairs to and from text and the sockaddr structures of the
 * socket calls. Address bytes are held in network order and copied unchanged, while port and flow
 * information are held in host order and swapped at the sockaddr boundary. An IPv4 address leaves
 * the last twelve bytes zero, which matters because equality compares all sixteen.
 */
#include "core/discovery/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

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
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = Family::V4;
    return ip;
  }
  // A successful IPv6 parse writes all sixteen bytes, so nothing from the IPv4 attempt can remain.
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
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buf,
            sizeof buf);
  return buf;
}

std::string SocketAddress::to_text() const {
  // The brackets set the port apart from the address's own colons, as in [fe80::1]:5. The scope id
  // isn't part of the text.
  if (ip.is_v6()) return "[" + ip.to_text() + "]:" + std::to_string(port);
  return ip.to_text() + ":" + std::to_string(port);
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Clears the padding and the fields that the chosen family doesn't set.
  std::memset(&out, 0, sizeof out);
  if (!ip.is_v6()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_flowinfo = htonl(flow_info);
  // Unlike the port and the flow information, the scope id is in host order in the structure as
  // well, so it isn't swapped.
  sin6->sin6_scope_id = scope_id;
  std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    sockaddr_in sin;
    // Copying to a local of the right type avoids relying on the alignment of sa. The caller must
    // supply as many readable bytes as the family's structure has.
    std::memcpy(&sin, sa, sizeof sin);
    out.ip.family = IpAddress::Family::V4;
    std::memcpy(out.ip.bytes.data(), &sin.sin_addr, 4);
    out.port = ntohs(sin.sin_port);
    return out;
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sa, sizeof sin6);
    out.ip.family = IpAddress::Family::V6;
    std::memcpy(out.ip.bytes.data(), &sin6.sin6_addr, 16);
    out.port = ntohs(sin6.sin6_port);
    out.flow_info = ntohl(sin6.sin6_flowinfo);
    out.scope_id = sin6.sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

}  // namespace core::discovery
