#include "core/discovery/lan_beacon.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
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

// Bytes of queued queries: about a tenth of a second of 30,000 a second,
// at the kernel's cost of a small datagram.
constexpr int BEACON_RECEIVE_BUFFER = 4 << 20;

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
  // A flood of queries from thousands of sources comes in bursts: the
  // default queue of a few hundred datagrams drops queries, the phone's
  // among them, before the limiter can sort them.
  socket->set_receive_buffer(BEACON_RECEIVE_BUFFER);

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

constexpr auto kQuarter = std::chrono::milliseconds(250);
// One ask, in the counters' units.
constexpr std::uint32_t kAsk = 64;
// What a counter keeps after each quarter of a second: e^-1/4, in 65536ths.
constexpr std::uint32_t kFade = 51040;
// A counter is gone after this many quarters.
constexpr std::int64_t kFadedQuarters = 48;
// Asks this many levels below the cut are far from the flood's.
constexpr std::size_t kFarBelow = 2;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

std::uint64_t random_key() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

ReplyLimiter::ReplyLimiter(std::size_t per_source, std::size_t total)
    : ReplyLimiter(per_source, total, random_key()) {}

ReplyLimiter::ReplyLimiter(std::size_t per_source, std::size_t total,
                           std::uint64_t key)
    : per_source_(per_source),
      total_(total),
      key_(key),
      sent_at_(total),
      asks_(kRows * kBuckets, 0),
      replies_(kReplyRows * kReplyBuckets, 0) {}

void ReplyLimiter::advance(std::int64_t quarter) {
  const std::int64_t steps = quarter - quarter_;
  // Asks of the quarter just over say how the next one will go; after a
  // gap they say nothing.
  contended_ = false;
  if (steps == 1) {
    const std::size_t budget =
        std::max<std::size_t>(1, (total_ - total_ / 10) / 4);
    std::size_t below = 0;
    for (std::size_t level = 0; level < kLevels; ++level) {
      if (below + asked_[level] > budget) {
        contended_ = true;
        cut_ = level;
        cut_left_ = budget - below;
        break;
      }
      below += asked_[level];
    }
  }
  asked_.fill(0);
  if (steps >= kFadedQuarters) {
    for (const std::uint32_t i : live_) asks_[i] = 0;
    live_.clear();
  } else {
    std::uint32_t fade = 65536;
    for (std::int64_t i = 0; i < steps; ++i) fade = (fade * kFade) >> 16;
    std::size_t kept = 0;
    for (const std::uint32_t i : live_) {
      auto& v = asks_[i];
      v = static_cast<std::uint16_t>((std::uint32_t{v} * fade) >> 16);
      if (v != 0) live_[kept++] = i;
    }
    live_.resize(kept);
  }
  if (quarter / 4 != quarter_ / 4) {
    std::fill(replies_.begin(), replies_.end(), 0);
  }
  quarter_ = quarter;
}

bool ReplyLimiter::allow(const IpAddress& source, Timestamp t) {
  if (!started_) {
    started_ = true;
    origin_ = t;
  }
  const std::int64_t quarter =
      t < origin_ ? quarter_ : (t - origin_) / kQuarter;
  if (quarter > quarter_) advance(quarter);

  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, source.bytes.data(), 8);
  std::memcpy(&hi, source.bytes.data() + 8, 8);
  const std::uint64_t h1 = mix(key_ ^ mix(lo ^ mix(hi + (source.is_v6() ? 6 : 4))));
  const std::uint64_t h2 = mix(h1 ^ key_);
  const std::size_t at[kRows] = {h1 & (kBuckets - 1), (h1 >> 17) & (kBuckets - 1),
                                 (h1 >> 34) & (kBuckets - 1), h2 & (kBuckets - 1)};
  std::uint32_t often = UINT16_MAX;
  for (std::size_t r = 0; r < kRows; ++r) {
    const std::size_t i = r * kBuckets + at[r];
    auto& v = asks_[i];
    if (v == 0) live_.push_back(static_cast<std::uint32_t>(i));
    v = static_cast<std::uint16_t>(std::min<std::uint32_t>(v + kAsk, UINT16_MAX));
    often = std::min<std::uint32_t>(often, v);
  }
  const std::size_t level = std::min<std::size_t>(often / 8, kLevels - 1);
  ++asked_[level];

  while (sent_ > 0 && t - sent_at_[oldest_] >= std::chrono::seconds(1)) {
    oldest_ = (oldest_ + 1) % total_;
    --sent_;
  }
  // The last tenth of the total is kept for the sources that ask far less
  // often than the flood's: the flood's asks are not all alike, and those
  // that fall below the cut would otherwise take it.
  const bool rare = contended_ && level + kFarBelow < cut_;
  if (sent_ >= (rare ? total_ : total_ - total_ / 10)) return false;
  const std::size_t reply_at[kReplyRows] = {(h2 >> 20) & (kReplyBuckets - 1),
                                            (h2 >> 40) & (kReplyBuckets - 1)};
  std::size_t replied = SIZE_MAX;
  for (std::size_t r = 0; r < kReplyRows; ++r)
    replied = std::min<std::size_t>(replied, replies_[r * kReplyBuckets + reply_at[r]]);
  if (replied >= per_source_) return false;
  if (contended_ && level >= cut_) {
    if (cut_left_ == 0) return false;
    --cut_left_;
  }
  for (std::size_t r = 0; r < kReplyRows; ++r) {
    auto& n = replies_[r * kReplyBuckets + reply_at[r]];
    if (n < UINT8_MAX) ++n;
  }
  sent_at_[(oldest_ + sent_) % total_] = t;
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
