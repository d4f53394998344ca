#include "core/discovery/lan_beacon.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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
  // A host with several addresses answers from the one that was asked: a
  // reply from another is not the desktop the device looked for.
  socket->enable_local_address();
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
      socket->send_to(announcement, got->from, got->local);
  }
}

}  // namespace

namespace {

// Where in a reply a source's credit starts: sources that came together
// and have like shares then reach a whole reply in different windows
// instead of all in one.
double phase_of(const std::string& key) {
  return static_cast<double>(std::hash<std::string>{}(key) % 1024) / 1024;
}

}  // namespace

void ReplyLimiter::start_window(Timestamp t) {
  const bool follows =
      started_ && t - window_start_ < std::chrono::seconds(2);
  started_ = true;
  window_start_ = t;
  sent_ = 0;
  limited_sent_ = 0;
  contended_ = false;
  if (!follows) {
    sources_.clear();
    return;
  }
  // What each source of the last window asked for, as far as it may have.
  struct Asked {
    double demand;
    const std::string* key;
    Source* source;
  };
  std::vector<Asked> asked;
  double demand = 0;
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (it->second.asks == 0) {
      it = sources_.erase(it);
      continue;
    }
    const double d =
        static_cast<double>(std::min(it->second.asks, per_source_));
    asked.push_back({d, &it->first, &it->second});
    demand += d;
    it->second.asks = 0;
    ++it;
  }
  contended_ = demand > static_cast<double>(shared_budget());
  if (!contended_) {
    for (auto& a : asked) {
      a.source->credit =
          static_cast<double>(per_source_) + phase_of(*a.key);
      a.source->limited = false;
    }
    return;
  }
  // A source that asked d gets min(d, level / d): those that asked least get
  // all they asked, the rest a share by weight 1/d, and the level is where
  // the shares fill the budget.
  std::sort(asked.begin(), asked.end(),
            [](const Asked& a, const Asked& b) { return a.demand < b.demand; });
  double weight = 0;
  for (const auto& a : asked) weight += 1 / a.demand;
  double left = static_cast<double>(shared_budget());
  std::size_t full = 0;
  for (; full < asked.size() &&
         asked[full].demand * asked[full].demand * weight <= left;
       ++full) {
    left -= asked[full].demand;
    weight -= 1 / asked[full].demand;
  }
  const double level = full < asked.size() ? left / weight : 0;
  for (std::size_t j = 0; j < asked.size(); ++j) {
    const double d = asked[j].demand;
    Source& s = *asked[j].source;
    // Whole replies left unused are gone; the part of one carries on, so a
    // share below one reply comes out as a reply every few windows.
    s.credit = s.credit - std::floor(s.credit) + (j < full ? d : level / d);
    s.limited = j >= full;
  }
}

bool ReplyLimiter::allow(const IpAddress& source, Timestamp t) {
  if (!started_ || t - window_start_ >= std::chrono::seconds(1))
    start_window(t);
  const std::string key(reinterpret_cast<const char*>(source.bytes.data()),
                        source.is_v6() ? 16 : 4);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (sources_.size() >= MAX_SOURCES) return false;
    const std::size_t first = contended_ ? std::min<std::size_t>(1, per_source_)
                                         : per_source_;
    it = sources_
             .emplace(key, Source{0, static_cast<double>(first) + phase_of(key),
                                  false})
             .first;
  }
  Source& s = it->second;
  ++s.asks;
  if (sent_ >= total_ || s.credit < 1) return false;
  // What the shares leave stays for the sources that asked little.
  if (s.limited && limited_sent_ >= shared_budget()) return false;
  s.credit -= 1;
  ++sent_;
  if (s.limited) ++limited_sent_;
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
