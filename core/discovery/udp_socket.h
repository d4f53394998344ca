// A small owned IPv4 UDP socket for the beacon and the LAN query.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/file_io.h"
#include "core/common/socket_address.h"
#include "core/discovery/ip_address.h"

namespace core::discovery {

// Owns one IPv4 UDP socket; closed on destruction. Not thread-safe; used by
// one thread at a time.
class UdpSocket {
 public:
  UdpSocket() = default;

  // Binds to 0.0.0.0 and `port`, no address reuse; nothing on failure.
  static std::optional<UdpSocket> bind_any(std::uint16_t port);
  // Binds to `port`, else to a free port; nothing when both fail.
  static std::optional<UdpSocket> bind_with_fallback(std::uint16_t port);

  // Best effort: failures are ignored by the callers, so none is reported.
  void enable_broadcast();
  void set_receive_timeout(std::chrono::microseconds t);
  // Asks for `bytes` of queued datagrams past the system cap where we may,
  // else up to the cap.
  void set_receive_buffer(int bytes);
  // Makes receive() report the local address each datagram came to.
  void enable_local_address();
  // From `from` when given (a local address), else from the address the
  // routing picks.
  void send_to(std::string_view payload, const SocketAddress& to,
               const std::optional<IpAddress>& from = std::nullopt);

  struct Received {
    std::size_t length;
    SocketAddress from;
    // The address to answer from: the datagram's destination, or for a
    // broadcast the receiving interface's own address. Only with
    // enable_local_address().
    std::optional<IpAddress> local;
  };
  // Waits up to the receive time-out; nothing on time-out or error.
  std::optional<Received> receive(std::span<std::uint8_t> buffer);

  // The locally bound port (0 when unknown).
  std::uint16_t local_port() const;

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace core::discovery
