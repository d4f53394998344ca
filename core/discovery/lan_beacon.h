// The LAN beacon: a thread that broadcasts the desktop's announcement about
// once a second and answers discovery queries with a unicast copy.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/timestamp.h"
#include "core/discovery/ip_address.h"
#include "core/discovery/peer_records.h"

namespace core::discovery {

// Pacing of the beacon thread; tests shorten it.
struct BeaconTiming {
  // Longest wait for one datagram; also bounds how long a stop takes.
  std::chrono::milliseconds receive_slice{200};
  // A broadcast goes out once at least this much time has passed since the
  // previous one.
  std::chrono::milliseconds broadcast_interval{1000};
  // Replies to queries per second, to one source address and in all. A
  // searching device asks a few times; a flood of forged queries would
  // otherwise make the beacon send a dozen times the bytes at a victim.
  std::size_t replies_per_source = 10;
  std::size_t replies_total = 200;
};

// Shares the reply budget of `BeaconTiming` among the sources that ask.
// Time is an argument.
//
// Queries are single datagrams whose sources can be forged at will, so
// nothing is kept per source: each ask adds to counters that fade by half
// in about two thirds of a second, at places picked by a keyed hash of the
// source (in a few rows, the least of them counting), and so says how often
// the source has been asking lately. While the asks of the last quarter of
// a second fit the budget, each is answered; once they do not, the sources
// that asked least often are answered first, and what they leave of the
// budget goes to the others as they ask. So a phone that asks once a second
// is answered beside a flood from thousands of sources that each ask more
// often, and the flood takes the rest. Each source gets at most `per_source` replies in each second, and
// all of them together `total` in any second.
class ReplyLimiter {
 public:
  ReplyLimiter(std::size_t per_source, std::size_t total);
  // `key` keys the hash; a random one keeps a flood from aiming at the
  // counters of a source it knows.
  ReplyLimiter(std::size_t per_source, std::size_t total, std::uint64_t key);
  // True when a reply to `source` may go out at `t`; it is then counted.
  // Every call counts as an ask of `source`, answered or not.
  bool allow(const IpAddress& source, Timestamp t);

 private:
  // Counters per row, and the rows.
  static constexpr std::size_t kBuckets = std::size_t{1} << 17;
  static constexpr std::size_t kRows = 4;
  static constexpr std::size_t kReplyBuckets = std::size_t{1} << 16;
  static constexpr std::size_t kReplyRows = 2;
  // How often a source asks, in eighths of an ask, up to sixteen.
  static constexpr std::size_t kLevels = 128;

  void advance(std::int64_t quarter);

  std::size_t per_source_, total_;
  std::uint64_t key_;
  bool started_ = false;
  Timestamp origin_{};
  std::int64_t quarter_ = 0;  // quarters of a second since origin_
  // When the replies of the last second went out: `sent_` of them from
  // `oldest_` on, in a ring.
  std::vector<Timestamp> sent_at_;
  std::size_t sent_ = 0, oldest_ = 0;
  // Asks lately, in 64ths of an ask, fading; and replies in this second.
  std::vector<std::uint16_t> asks_;
  std::vector<std::uint32_t> live_;  // where asks_ is not 0
  std::vector<std::uint8_t> replies_;
  // How many asks of this quarter came from sources asking how often.
  std::array<std::uint32_t, kLevels> asked_{};
  // In a contended quarter: asks at `cut_` or above have `cut_left_`
  // replies between them.
  bool contended_ = false;
  std::size_t cut_ = 0;
  std::size_t cut_left_ = 0;
};

// Handle of a running beacon, kept by the receiver from start to stop.
// Destroying it without stop_lan_beacon() sets the stop flag and does not
// wait: the thread ends on its own within one receive slice.
class LanBeacon {
 public:
  LanBeacon(const LanBeacon&) = delete;
  LanBeacon& operator=(const LanBeacon&) = delete;
  LanBeacon(LanBeacon&&) noexcept = default;
  LanBeacon& operator=(LanBeacon&&) noexcept;
  ~LanBeacon();

  // False when the thread could not be created.
  bool has_thread() const { return thread_.joinable(); }

 private:
  friend LanBeacon start_lan_beacon_on(const PeerAdvertisement&, std::uint16_t,
                                       const BeaconTiming&);
  friend void stop_lan_beacon(LanBeacon beacon);
  LanBeacon() = default;
  void release();

  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// start_lan_beacon_on() with the discovery port 48292.
LanBeacon start_lan_beacon(const PeerAdvertisement& advertisement);

// Builds the announcement once and starts the thread "vx-lan-beacon" on
// `port` (falling back to a free port when `port` is taken; broadcasts
// still go to `port`). Never fails: a beacon without socket or thread just
// does nothing.
LanBeacon start_lan_beacon_on(const PeerAdvertisement& advertisement,
                              std::uint16_t port,
                              const BeaconTiming& timing = {});

// Sets the stop flag and returns once the thread has ended (about one
// receive slice at most).
void stop_lan_beacon(LanBeacon beacon);

}  // namespace core::discovery
