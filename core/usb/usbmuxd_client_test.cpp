/*
 * Runs the real client against a fake daemon on the loopback interface, and checks the packet
 * builder without a socket. Apart from the missing-daemon case, the networked tests start a
 * FakeUsbmuxd with a callback that plays the daemon's side, call list_usbmuxd_devices with its
 * address, and compare the devices or the error. The fake works on its own thread while the client
 * blocks the test's thread, so whatever the callback captures by reference must outlive the fake.
 */
#include "core/usb/usbmuxd_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/common/timestamp.h"

namespace core::usb {
namespace {

using namespace std::chrono_literals;

// Encodes the header without calling build_usbmuxd_packet, so the two can be checked against each
// other. `total` is written as given, which lets tests announce lengths they never send.
std::vector<std::uint8_t> header(std::uint32_t total) {
  std::vector<std::uint8_t> h;
  for (std::uint32_t v : {total, 1u, 8u, 1u})
    for (int i = 0; i < 4; ++i)
      h.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return h;
}

std::vector<std::uint8_t> packet(const std::string& payload) {
  auto p = header(static_cast<std::uint32_t>(16 + payload.size()));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

void send_all(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    // A failed send is ignored: the client may already have rejected the header and closed, and
    // the tests judge only the client's result.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A usbmuxd stand-in on 127.0.0.1 and a free port: takes one connection,
// reads one request packet, then runs `reply` on the connection.
class FakeUsbmuxd {
 public:
  // The socket is bound and listening before the constructor returns, so a client can connect even
  // if the thread has not reached accept yet.
  explicit FakeUsbmuxd(std::function<void(int)> reply) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one; getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses listen_fd_, which must be set up by then.
    thread_ = std::thread([this, reply = std::move(reply)] {
      // Fails when the destructor shuts the socket down before any client came; the thread then
      // ends without running `reply`.
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::uint8_t h[16];
      if (::recv(fd, h, 16, MSG_WAITALL) == 16) {
        const std::uint32_t total = h[0] | h[1] << 8 | h[2] << 16 |
                                    static_cast<std::uint32_t>(h[3]) << 24;
        // A total below 16 gives an empty body instead of a wrapped, huge size.
        std::vector<std::uint8_t> body(total >= 16 ? total - 16 : 0);
        if (::recv(fd, body.data(), body.size(), MSG_WAITALL) ==
            static_cast<ssize_t>(body.size())) {
          // Stored only when header and body both arrived whole; otherwise request_ stays empty.
          request_.assign(h, h + 16);
          request_.insert(request_.end(), body.begin(), body.end());
        }
      }
      // Runs even after an incomplete request. The close that follows is what the client sees as
      // an early end when the reply was cut short.
      reply(fd);
      ::close(fd);
    });
  }
  // The shutdown wakes a thread still blocked in accept, so the join can finish. Only then is the
  // descriptor closed, as the thread may use it until it ends.
  ~FakeUsbmuxd() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  UsbmuxdAddress address() const { return {{127, 0, 0, 1}, port_}; }
  // Valid once the exchange is over (after join in the destructor, or
  // after the client returned for replies that end the connection).
  const std::vector<std::uint8_t>& request() const { return request_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::uint8_t> request_;
};

// Holds three entries, of which two are expected: device 7 is connected by Network and must be
// left out. Device 9 has no ProductID.
const std::string kTwoDevices =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>DeviceList</key><array>"
    "<dict><key>DeviceID</key><integer>4</integer><key>MessageType</key>"
    "<string>Attached</string><key>Properties</key><dict>"
    "<key>ConnectionType</key><string>USB</string><key>DeviceID</key>"
    "<integer>4</integer><key>ProductID</key><integer>4776</integer>"
    "<key>SerialNumber</key><string>00008101-000A</string></dict></dict>"
    "<dict><key>DeviceID</key><integer>7</integer><key>Properties</key><dict>"
    "<key>ConnectionType</key><string>Network</string><key>DeviceID</key>"
    "<integer>7</integer><key>SerialNumber</key><string>wifi</string>"
    "</dict></dict>"
    "<dict><key>DeviceID</key><integer>9</integer><key>Properties</key><dict>"
    "<key>ConnectionType</key><string>USB</string><key>DeviceID</key>"
    "<integer>9</integer><key>SerialNumber</key><string>f00d</string>"
    "</dict></dict></array></dict></plist>";

TEST(UsbmuxdClientTest, RequestIsTheFixedListDevicesPacket) {
  const std::string_view req = usbmuxd_list_request();
  EXPECT_EQ(req.size(), 345u);
  const std::size_t l1 = req.find('\n');
  const std::size_t l2 = req.find('\n', l1 + 1);
  // Length of the DOCTYPE line, newlines excluded; it is joined from two literals, so a lost space
  // would show here.
  EXPECT_EQ(l2 - l1 - 1, 102u);
  EXPECT_TRUE(req.ends_with("</dict></plist>"));
  auto p = build_usbmuxd_packet(req, 1);
  ASSERT_TRUE(p);
  // 361 is the 345-byte request plus the 16-byte header.
  EXPECT_EQ(std::vector<std::uint8_t>(p->begin(), p->begin() + 16),
            header(361));
}

TEST(UsbmuxdClientTest, PacketSizeLimit) {
  // 1,048,560 + 16 is exactly the packet limit; one byte more must fail.
  EXPECT_TRUE(build_usbmuxd_packet(std::string(1'048'560, 'x'), 1));
  auto e = build_usbmuxd_packet(std::string(1'048'561, 'x'), 1);
  ASSERT_FALSE(e);
  EXPECT_EQ(to_text(e.error()), "packet exceeds max length");
}

TEST(UsbmuxdClientTest, ListsTwoDevices) {
  FakeUsbmuxd fake([](int fd) { send_all(fd, packet(kTwoDevices)); });
  auto devices = list_usbmuxd_devices(fake.address());
  ASSERT_TRUE(devices) << to_text(devices.error());
  EXPECT_EQ(*devices, (std::vector<UsbmuxdDevice>{{"00008101-000A", 4776, 4},
                                                  {"f00d", std::nullopt, 9}}));
  auto want = build_usbmuxd_packet(usbmuxd_list_request(), 1);
  EXPECT_EQ(fake.request(), *want);
}

TEST(UsbmuxdClientTest, ReplyFailures) {
  std::vector<std::uint8_t> big = header(1'048'576);
  // resize counts the 16 header bytes already there, so the packet is exactly as long as it
  // announces. Its payload of spaces is valid UTF-8 with no device in it.
  big.resize(1'048'576, ' ');
  // The rejected totals are sent as a bare header, so the error must come from the announced
  // length alone. header(100) promises 84 payload bytes and sends none before the close.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    std::string want;  // empty: accepted
  } cases[] = {
      {"total 15", header(15), "invalid usbmuxd packet length: 15"},
      {"total 0", header(0), "invalid usbmuxd packet length: 0"},
      {"total 1048577", header(1'048'577),
       "invalid usbmuxd packet length: 1048577"},
      {"total 1048576", big, ""},
      {"total 16", header(16), ""},
      {"non-UTF-8", packet("<plist>\xFF\xFE</plist>"),
       "non-UTF8 usbmuxd plist"},
      {"short payload", header(100), "usbmuxd closed the connection early"},
      {"short header", {1, 0, 0}, "usbmuxd closed the connection early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUsbmuxd fake([&c](int fd) { send_all(fd, c.reply); });
    auto r = list_usbmuxd_devices(fake.address());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << to_text(r.error());
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(to_text(r.error()), c.want);
    }
  }
}

TEST(UsbmuxdClientTest, SilentPeerHitsTheReadTimeout) {
  // The first peer sends nothing and stalls the header read; the second announces 184 payload
  // bytes and stalls the payload read.
  for (auto stall : {std::vector<std::uint8_t>{}, header(200)}) {
    // Declared before the fake so that it outlives the thread polling it.
    std::atomic<bool> done{false};
    FakeUsbmuxd fake([&](int fd) {
      send_all(fd, stall);
      while (!done) std::this_thread::sleep_for(5ms);
    });
    const Timestamp t0 = now();
    auto r = list_usbmuxd_devices(fake.address());
    const auto took = now() - t0;
    // Must come before the first ASSERT: a failed one returns, and the fake's destructor would
    // then join a thread that loops until `done` is set.
    done = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UsbmuxError::Kind::TimedOut);
    // The default time-out is 500 ms; the bounds leave some slack below it and plenty above for a
    // slow machine.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
  }
}

TEST(UsbmuxdClientTest, NoDaemonIsAnIoError) {
  // A port that was just free: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto r = list_usbmuxd_devices({{127, 0, 0, 1}, ntohs(a.sin_port)}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UsbmuxError::Kind::Io);
  // The refusal may come from connect itself or later through SO_ERROR; both paths give this same
  // errno.
  EXPECT_EQ(r.error().os_error, ECONNREFUSED);
}

}  // namespace
}  // namespace core::usb
