// The usbmuxd client: one ListDevices request and its reply on a fresh TCP
// connection to the local daemon. Does blocking I/O on the calling thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/usb/usbmux_plist.h"

namespace core::usb {

inline constexpr std::uint16_t USBMUXD_PORT = 27015;
inline constexpr std::chrono::milliseconds USBMUXD_TIMEOUT_MS{500};
// A whole packet, header included.
inline constexpr std::uint32_t USBMUXD_MAX_PACKET = 1'048'576;
inline constexpr std::size_t USBMUXD_HEADER_LEN = 16;

struct UsbmuxdAddress {
  std::array<std::uint8_t, 4> ipv4{127, 0, 0, 1};
  std::uint16_t port = USBMUXD_PORT;
};

struct UsbmuxError {
  enum class Kind {
    Io,                      // an I/O call failed; `os_error` holds errno
    TimedOut,                // connect, read or write took over the time-out
    ConnectionClosed,        // the peer closed before the reply was whole
    PacketExceedsMaxLength,  // a request above USBMUXD_MAX_PACKET
    InvalidPacketLength,     // reply header total below 16 or above max
    NonUtf8Plist,            // reply payload is not UTF-8
  };
  Kind kind;
  int os_error = 0;
  std::uint32_t length = 0;  // InvalidPacketLength: the announced total
};

// "packet exceeds max length", "invalid usbmuxd packet length: <n>",
// "non-UTF8 usbmuxd plist", or an I/O text.
std::string to_text(const UsbmuxError& e);

// The 345-byte ListDevices request (XML property list).
std::string_view usbmuxd_list_request();

// Header (total length, version 1, type 8, `tag`, little-endian) + payload.
// Errors: PacketExceedsMaxLength.
[[nodiscard]] Expected<std::vector<std::uint8_t>, UsbmuxError>
build_usbmuxd_packet(std::string_view payload, std::uint32_t tag);

// Reads one reply packet from connected socket `fd` (whose time-outs are
// already set) and returns its payload text. Errors: InvalidPacketLength,
// NonUtf8Plist, TimedOut, ConnectionClosed, Io.
[[nodiscard]] Expected<std::string, UsbmuxError> read_usbmuxd_reply(int fd);

// Connects (time-out `timeout`), sends ListDevices, reads and parses the
// reply; every read and write waits at most `timeout`. The connection is
// closed in every case.
[[nodiscard]] Expected<std::vector<UsbmuxdDevice>, UsbmuxError>
list_usbmuxd_devices(const UsbmuxdAddress& address = {},
                     std::chrono::milliseconds timeout = USBMUXD_TIMEOUT_MS);

}  // namespace core::usb
