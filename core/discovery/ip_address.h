// IP addresses as discovery records carry them, and their pairing with a
// port into the shared socket address.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/common/socket_address.h"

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
  // The address part of `a`.
  static IpAddress of(const SocketAddress& a);

  bool is_v6() const { return family == Family::V6; }
  // 127.x.x.x, or ::1 exactly (an IPv4-mapped address is not loopback).
  bool is_loopback() const;
  std::string to_text() const;
  // This address with `port`.
  SocketAddress with_port(std::uint16_t port) const;
  bool operator==(const IpAddress&) const = default;
};

}  // namespace core::discovery
