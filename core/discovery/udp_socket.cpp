#include "core/discovery/udp_socket.h"

#include <sys/socket.h>

#include <cstring>

namespace core::discovery {

std::optional<UdpSocket> UdpSocket::bind_any(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  UdpSocket s(fd);
  sockaddr_storage ss;
  const socklen_t len = SocketAddress::v4({0, 0, 0, 0}, port).to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::nullopt;
  return s;
}

std::optional<UdpSocket> UdpSocket::bind_with_fallback(std::uint16_t port) {
  if (auto s = bind_any(port)) return s;
  return bind_any(0);
}

void UdpSocket::enable_broadcast() {
  const int on = 1;
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void UdpSocket::set_receive_timeout(std::chrono::microseconds t) {
  // A zero timeval would mean "wait forever".
  if (t.count() <= 0) t = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void UdpSocket::send_to(std::string_view payload, const SocketAddress& to) {
  sockaddr_storage ss;
  const socklen_t len = to.to_sockaddr(ss);
  (void)::sendto(fd_.get(), payload.data(), payload.size(), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&ss), len);
}

std::optional<UdpSocket::Received> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // MSG_TRUNC reports the real length, so an over-long datagram is seen as
  // over-long rather than as its first bytes.
  const ssize_t n =
      ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC,
                 reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return std::nullopt;
  auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!from) return std::nullopt;
  return Received{static_cast<std::size_t>(n), *from};
}

std::uint16_t UdpSocket::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return 0;
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return a ? a->port : 0;
}

}  // namespace core::discovery
