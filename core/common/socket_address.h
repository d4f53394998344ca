// An IPv4 or IPv6 socket address in the standard text form
// ("192.168.1.20:48291", "[fe80::1]:48291"), as pairing codes and
// discovery records carry it.
// Header-only so that the protocol cores can use it without another library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace core {

struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;

  static SocketAddress v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SocketAddress s;
    std::memcpy(s.ip.data(), a.data(), a.size());
    s.port = port;
    return s;
  }
  static SocketAddress v6(const std::array<std::uint8_t, 16>& a,
                          std::uint16_t port) {
    SocketAddress s;
    s.family = Family::V6;
    s.ip = a;
    s.port = port;
    return s;
  }

  bool is_v6() const { return family == Family::V6; }

  // Returns "a.b.c.d:port" or "[v6 text]:port" (RFC 5952 form of the
  // address, as inet_ntop writes it).
  std::string to_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v6() ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    return is_v6() ? "[" + std::string(buf) + "]:" + std::to_string(port)
                   : std::string(buf) + ":" + std::to_string(port);
  }

  // Parses the text form above: dotted-quad IPv4 without leading zeros, or an
  // IPv6 address in brackets (no zone), then ":" and a decimal port of at
  // most 65535. Returns nothing for anything else.
  static std::optional<SocketAddress> parse(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    SocketAddress s;
    s.port = *port;
    if (!host.empty() && host.front() == '[') {
      if (host.size() < 2 || host.back() != ']') return std::nullopt;
      host = host.substr(1, host.size() - 2);
      s.family = Family::V6;
    }
    // inet_pton wants a C string; an inner NUL would cut the text short.
    if (host.empty() || host.find('\0') != std::string_view::npos)
      return std::nullopt;
    const std::string host_text(host);
    if (inet_pton(s.is_v6() ? AF_INET6 : AF_INET, host_text.c_str(),
                  s.ip.data()) != 1)
      return std::nullopt;
    return s;
  }

  // Fills `out` and returns its length for connect()/sendto()/bind().
  socklen_t to_sockaddr(sockaddr_storage& out) const {
    out = {};
    if (is_v6()) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&out);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      std::memcpy(&a->sin6_addr, ip.data(), 16);
      return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }

  // Nothing for families other than AF_INET and AF_INET6.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    SocketAddress s;
    if (sa->sa_family == AF_INET) {
      sockaddr_in a;
      std::memcpy(&a, sa, sizeof a);
      std::memcpy(s.ip.data(), &a.sin_addr, 4);
      s.port = ntohs(a.sin_port);
      return s;
    }
    if (sa->sa_family == AF_INET6) {
      sockaddr_in6 a;
      std::memcpy(&a, sa, sizeof a);
      s.family = Family::V6;
      std::memcpy(s.ip.data(), &a.sin6_addr, 16);
      s.port = ntohs(a.sin6_port);
      return s;
    }
    return std::nullopt;
  }

  // Parses one or more decimal digits of at most 65535 (leading zeros
  // allowed); nothing for anything else, a sign included.
  static std::optional<std::uint16_t> parse_port(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }
};

}  // namespace core
