#include "core/discovery/lan_beacon.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>

#include "core/common/thread_name.h"
#include "core/common/timestamp.h"
#include "core/discovery/announcement.h"
#include "core/discovery/udp_socket.h"

namespace core::discovery {
namespace {

void run_beacon(std::string announcement,
                std::shared_ptr<std::atomic<bool>> stop, std::uint16_t port,
                BeaconTiming timing) {
  set_thread_name("vx-lan-beacon");
  auto socket = UdpSocket::bind_with_fallback(port);
  if (!socket) return;
  socket->enable_broadcast();
  socket->set_receive_timeout(timing.receive_slice);

  const SocketAddress broadcast = SocketAddress::v4({255, 255, 255, 255}, port);
  // Empty until the first broadcast, which goes out at once.
  std::optional<Timestamp> last_broadcast;
  std::array<std::uint8_t, DISCOVERY_BUFFER_LEN> buffer{};
  ReplyLimiter limiter(timing.replies_per_source, timing.replies_total);
  while (!stop->load()) {
    const Timestamp t = now();
    if (!last_broadcast || t - *last_broadcast >= timing.broadcast_interval) {
      socket->send_to(announcement, broadcast);
      last_broadcast = t;
    }
    auto got = socket->receive(buffer);
    if (!got) continue;
    const std::string_view datagram(
        reinterpret_cast<const char*>(buffer.data()),
        std::min(got->length, buffer.size()));
    if (got->length == DISCOVERY_QUERY.size() && datagram == DISCOVERY_QUERY &&
        limiter.allow(IpAddress::of(got->from), now()))
      socket->send_to(announcement, got->from);
  }
}

}  // namespace

bool ReplyLimiter::allow(const IpAddress& source, Timestamp t) {
  if (t - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = t;
    sent_ = 0;
    by_source_.clear();
  }
  if (sent_ >= total_) return false;
  const std::string key(reinterpret_cast<const char*>(source.bytes.data()),
                        source.is_v6() ? 16 : 4);
  std::size_t& mine = by_source_[key];
  if (mine >= per_source_) return false;
  ++mine;
  ++sent_;
  return true;
}

LanBeacon& LanBeacon::operator=(LanBeacon&& o) noexcept {
  if (this != &o) {
    release();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

LanBeacon::~LanBeacon() { release(); }

void LanBeacon::release() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.detach();
}

LanBeacon start_lan_beacon(const PeerAdvertisement& advertisement) {
  return start_lan_beacon_on(advertisement, DISCOVERY_PORT);
}

LanBeacon start_lan_beacon_on(const PeerAdvertisement& advertisement,
                              std::uint16_t port, const BeaconTiming& timing) {
  LanBeacon beacon;
  beacon.stop_ = std::make_shared<std::atomic<bool>>(false);
  try {
    beacon.thread_ = std::thread(run_beacon, build_announcement(advertisement),
                                 beacon.stop_, port, timing);
  } catch (const std::system_error&) {
    // No thread: the handle stays valid and stopping it only sets the flag.
  }
  return beacon;
}

void stop_lan_beacon(LanBeacon beacon) {
  if (beacon.stop_) beacon.stop_->store(true);
  if (beacon.thread_.joinable()) beacon.thread_.join();
}

}  // namespace core::discovery
