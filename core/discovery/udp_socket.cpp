/*
 * Sends and receives IPv4 datagrams on one owned socket. It uses sendmsg() and recvmsg() because
 * the local address travels beside the data in an IP_PKTINFO control message. After
 * enable_local_address(), the local address from receive() can be passed to send_to() as the
 * source, so a host with several addresses answers from the one that was asked.
 */
#include "core/discovery/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace core::discovery {

std::optional<UdpSocket> UdpSocket::bind_any(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Takes ownership before bind(), so a failed bind closes the descriptor on return.
  UdpSocket s(fd);
  sockaddr_storage ss;
  const socklen_t len = SocketAddress::v4({0, 0, 0, 0}, port).to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return std::nullopt;
  return s;
}

std::optional<UdpSocket> UdpSocket::bind_with_fallback(std::uint16_t port) {
  if (auto s = bind_any(port)) return s;
  // Port 0 lets the kernel choose a free port; local_port() then tells which.
  return bind_any(0);
}

void UdpSocket::enable_broadcast() {
  const int on = 1;
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void UdpSocket::set_receive_buffer(int bytes) {
  // SO_RCVBUFFORCE may exceed the system cap but needs the CAP_NET_ADMIN capability; without it
  // the plain option is tried, which the cap limits.
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes,
                   sizeof bytes) != 0)
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void UdpSocket::set_receive_timeout(std::chrono::microseconds t) {
  // A zero timeval would mean "wait forever".
  if (t.count() <= 0) t = std::chrono::microseconds(1);
  timeval tv{};
  // Split because tv_usec must stay below a million: 1,500,000 microseconds become 1 s and
  // 500,000.
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void UdpSocket::enable_local_address() {
  const int on = 1;
  (void)::setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

void UdpSocket::send_to(std::string_view payload, const SocketAddress& to,
                        const std::optional<IpAddress>& from) {
  sockaddr_storage ss;
  // iovec has no const form; sendmsg() only reads through the pointer.
  iovec iov{const_cast<char*>(payload.data()), payload.size()};
  msghdr h{};
  h.msg_name = &ss;
  h.msg_namelen = to.to_sockaddr(ss);
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  // Control data must be aligned for cmsghdr, which a plain char array doesn't promise.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  // An IPv6 source is ignored, and the datagram goes out as if none had been given.
  if (from && !from->is_v6()) {
    // Only the source: the routing still picks the way out.
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the buffer's size.
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    std::memcpy(&info.ipi_spec_dst, from->bytes.data(), 4);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  (void)::sendmsg(fd_.get(), &h, MSG_NOSIGNAL);
}

std::optional<UdpSocket::Received> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  sockaddr_storage ss{};
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  msghdr h{};
  h.msg_name = &ss;
  h.msg_namelen = sizeof ss;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control.data();
  h.msg_controllen = control.size();
  // MSG_TRUNC reports the real length, so an over-long datagram is seen as
  // over-long rather than as its first bytes.
  const ssize_t n = ::recvmsg(fd_.get(), &h, MSG_TRUNC);
  // Only a negative result means a time-out or an error; 0 is a valid empty datagram.
  if (n < 0) return std::nullopt;
  auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!from) return std::nullopt;
  // The length can exceed the buffer: 700 bytes received into 512 give 700 with only the first 512
  // stored, so callers must compare it with their buffer's size before reading.
  Received r{static_cast<std::size_t>(n), *from, std::nullopt};
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    // The kernel's choice of source for an answer: the destination itself,
    // except for a broadcast, which cannot be a source.
    IpAddress local;
    // A new IpAddress is IPv4 already, so its first four bytes are all that need setting.
    std::memcpy(local.bytes.data(), &info.ipi_spec_dst, 4);
    r.local = local;
  }
  return r;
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
