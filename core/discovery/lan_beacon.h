// The LAN beacon: a thread that broadcasts the desktop's announcement about
// once a second and answers discovery queries with a unicast copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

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

// Shares the reply budget of `BeaconTiming` among the sources that ask, in
// windows of one second. Time is an argument.
//
// While the sources of the last window asked for no more than the budget,
// each source may have `per_source` replies a window. Once they asked for
// more, each gets a share of the next window that shrinks the more it
// asked (by weight, one over what it asked): a phone that asks once is
// still answered beside a flood from many sources that each ask often, and
// the flood's sources share the rest alike. The shares add up to nine
// tenths of the budget, and sources whose share is less than they asked
// for get no more than that between them: the rest stays for those that
// asked little and for sources new in the window, which have one reply
// each until their share is known.
class ReplyLimiter {
 public:
  ReplyLimiter(std::size_t per_source, std::size_t total)
      : per_source_(per_source), total_(total) {}
  // True when a reply to `source` may go out at `t`; it is then counted.
  // Every call counts as an ask of `source`, answered or not.
  bool allow(const IpAddress& source, Timestamp t);

  // Sources followed at most; while that many keep asking, a new one is
  // not answered (the total holds all the same).
  static constexpr std::size_t MAX_SOURCES = 4096;

 private:
  struct Source {
    std::size_t asks = 0;  // in this window
    double credit = 0;     // its whole part: replies it may still have
    // Its share is less than it asked for.
    bool limited = false;
  };
  void start_window(Timestamp t);
  // The part of the budget shared by what each source asked.
  std::size_t shared_budget() const { return total_ - total_ / 10; }

  std::size_t per_source_, total_;
  bool started_ = false;
  Timestamp window_start_{};
  std::size_t sent_ = 0;
  std::size_t limited_sent_ = 0;  // to sources whose share is limited
  // The last window's sources asked for more than the shared budget.
  bool contended_ = false;
  // The sources that asked in this window or the last.
  std::unordered_map<std::string, Source> sources_;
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
