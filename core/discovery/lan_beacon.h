// The LAN beacon: a thread that broadcasts the desktop's announcement about
// once a second and answers discovery queries with a unicast copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/discovery/peer_records.h"

namespace core::discovery {

// Pacing of the beacon thread; tests shorten it.
struct BeaconTiming {
  // Longest wait for one datagram; also bounds how long a stop takes.
  std::chrono::milliseconds receive_slice{200};
  // A broadcast goes out once at least this much time has passed since the
  // previous one.
  std::chrono::milliseconds broadcast_interval{1000};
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
