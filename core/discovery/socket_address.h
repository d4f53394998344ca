// IP addresses and socket addresses as discovery records carry them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace core::discovery {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                      std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& b);
  // Parses dotted decimal or IPv6 text; nothing for anything else.
  static std::optional<IpAddress> parse(const std::string& text);

  bool is_v6() const { return family == Family::V6; }
  // 127.x.x.x, or ::1 exactly (an IPv4-mapped address is not loopback).
  bool is_loopback() const;
  std::string to_text() const;
  bool operator==(const IpAddress&) const = default;
};

// An address and a port. Equal when family, address and port are equal
// (for IPv6 also flow information and scope id).
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only
  std::uint32_t scope_id = 0;   // IPv6 only

  bool operator==(const SocketAddress&) const = default;
  std::string to_text() const;

  // Fills `out` and returns its length for sendto()/bind().
  socklen_t to_sockaddr(sockaddr_storage& out) const;
  // Nothing for families other than AF_INET and AF_INET6.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);
};

}  // namespace core::discovery
