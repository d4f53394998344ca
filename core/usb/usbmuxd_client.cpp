/*
 * Asks usbmuxd for its devices over TCP and turns the reply into a list. list_usbmuxd_devices
 * drives the rest: it connects with a bounded wait, sets the socket time-outs, sends the framed
 * request, reads the framed reply and passes the payload to the plist scan. The time-outs must be
 * set before the first send or receive, because the transfer helpers have no limit of their own.
 * The first step that fails ends the call, and no state is kept between calls.
 */
#include "core/usb/usbmuxd_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/common/utf8.h"

namespace core::usb {
namespace {

constexpr std::string_view kListRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>\n"
    "<key>ClientVersionString</key><string>Vantorelix-0.1</string>\n"
    "<key>MessageType</key><string>ListDevices</string>\n"
    "<key>ProgName</key><string>Vantorelix</string>\n"
    "</dict></plist>";

// Shifting fixes the byte order whatever the host uses: 361 (0x169) becomes 69 01 00 00.
void put_u32le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A blocking send or recv reports an expired socket time-out as EAGAIN, so that value counts as a
// time-out here and not as an I/O failure.
UsbmuxError io_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
    return {UsbmuxError::Kind::TimedOut, err, 0};
  return {UsbmuxError::Kind::Io, err, 0};
}

// Loops because recv may deliver fewer bytes than asked. With `n` zero it succeeds without
// touching the socket, which is what a header-only reply needs.
Expected<void, UsbmuxError> read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    // Zero bytes means the peer has closed its side; errno is not set in that case, so none is
    // recorded.
    if (got == 0)
      return unexpected(UsbmuxError{UsbmuxError::Kind::ConnectionClosed});
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error(errno));
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

Expected<void, UsbmuxError> write_all(int fd, std::span<const std::uint8_t> b) {
  while (!b.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which ends the
    // process by default. With it the call fails with EPIPE and becomes an Io error.
    const ssize_t put = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error(errno));
    }
    b = b.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

Expected<void, UsbmuxError> connect_with_timeout(int fd, const sockaddr_in& to,
                                                 std::chrono::milliseconds t) {
  // The old flags are put back after connecting. If the socket stayed non-blocking, a recv with no
  // data yet would return EAGAIN at once and look like a time-out.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return unexpected(io_error(errno));
    pollfd p{fd, POLLOUT, 0};
    // The caller has raised `t` to at least 1 ms; poll treats a negative value as no limit.
    const int r = ::poll(&p, 1, static_cast<int>(t.count()));
    // poll does not set errno when its time runs out, so ETIMEDOUT is filled in by hand.
    if (r == 0)
      return unexpected(UsbmuxError{UsbmuxError::Kind::TimedOut, ETIMEDOUT});
    if (r < 0) return unexpected(io_error(errno));
    // A socket also turns writable when the connection attempt fails, so the real outcome has to
    // be fetched from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return unexpected(io_error(err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

std::string to_text(const UsbmuxError& e) {
  switch (e.kind) {
    case UsbmuxError::Kind::Io:
      return std::string("usbmuxd I/O error: ") + std::strerror(e.os_error);
    case UsbmuxError::Kind::TimedOut:
      return "usbmuxd I/O timed out";
    case UsbmuxError::Kind::ConnectionClosed:
      return "usbmuxd closed the connection early";
    case UsbmuxError::Kind::PacketExceedsMaxLength:
      return "packet exceeds max length";
    case UsbmuxError::Kind::InvalidPacketLength:
      return "invalid usbmuxd packet length: " + std::to_string(e.length);
    case UsbmuxError::Kind::NonUtf8Plist:
      return "non-UTF8 usbmuxd plist";
  }
  return "usbmuxd error";
}

std::string_view usbmuxd_list_request() { return kListRequest; }

Expected<std::vector<std::uint8_t>, UsbmuxError> build_usbmuxd_packet(
    std::string_view payload, std::uint32_t tag) {
  // The largest payload is 1,048,576 - 16 = 1,048,560 bytes, so the total always fits the 32-bit
  // length field.
  if (payload.size() > USBMUXD_MAX_PACKET - USBMUXD_HEADER_LEN)
    return unexpected(UsbmuxError{UsbmuxError::Kind::PacketExceedsMaxLength});
  std::vector<std::uint8_t> out;
  out.reserve(USBMUXD_HEADER_LEN + payload.size());
  put_u32le(out,
            static_cast<std::uint32_t>(USBMUXD_HEADER_LEN + payload.size()));
  put_u32le(out, 1);  // protocol version
  put_u32le(out, 8);  // XML property list
  put_u32le(out, tag);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Expected<std::string, UsbmuxError> read_usbmuxd_reply(int fd) {
  std::uint8_t header[USBMUXD_HEADER_LEN];
  if (auto r = read_exact(fd, header, sizeof header); !r)
    return unexpected(r.error());
  // Only the first four header bytes are used; the other twelve are read so that the next read
  // starts at the payload.
  const std::uint32_t total = static_cast<std::uint32_t>(header[0]) |
                              static_cast<std::uint32_t>(header[1]) << 8 |
                              static_cast<std::uint32_t>(header[2]) << 16 |
                              static_cast<std::uint32_t>(header[3]) << 24;
  // The lower bound keeps the subtraction below from wrapping, as 15 - 16 would. The upper bound
  // limits the allocation before any payload has arrived.
  if (total < USBMUXD_HEADER_LEN || total > USBMUXD_MAX_PACKET)
    return unexpected(
        UsbmuxError{UsbmuxError::Kind::InvalidPacketLength, 0, total});
  std::string payload(total - USBMUXD_HEADER_LEN, '\0');
  if (auto r = read_exact(fd, reinterpret_cast<std::uint8_t*>(payload.data()),
                          payload.size());
      !r)
    return unexpected(r.error());
  if (!is_valid_utf8(payload))
    return unexpected(UsbmuxError{UsbmuxError::Kind::NonUtf8Plist});
  return payload;
}

Expected<std::vector<UsbmuxdDevice>, UsbmuxError> list_usbmuxd_devices(
    const UsbmuxdAddress& address, std::chrono::milliseconds timeout) {
  // A zero socket time-out would mean "wait forever".
  if (timeout.count() <= 0) timeout = std::chrono::milliseconds(1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(io_error(errno));
  // Declared right after the socket is opened, so each return below closes it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address.port);
  // The array already holds the octets in network order and is copied as is; only the port needs
  // swapping.
  std::memcpy(&to.sin_addr, address.ipv4.data(), 4);
  if (auto c = connect_with_timeout(fd, to, timeout); !c)
    return unexpected(c.error());
  timeval tv{};
  // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500,000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  auto packet = build_usbmuxd_packet(kListRequest, 1);
  if (!packet) return unexpected(packet.error());
  if (auto w = write_all(fd, *packet); !w) return unexpected(w.error());
  auto reply = read_usbmuxd_reply(fd);
  if (!reply) return unexpected(reply.error());
  return parse_usbmuxd_device_list(*reply);
}

}  // namespace core::usb
