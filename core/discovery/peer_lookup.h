// Looking for desktops: the LAN query against the beacons and the mDNS
// browse, run at the same time and merged per desktop id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/discovery/announcement.h"
#include "core/discovery/mdns_error.h"
#include "core/discovery/peer_records.h"

namespace core::discovery {

enum class LookupError {
  // The thread for the mDNS browse could not be started.
  BrowseThreadFailed,
};
std::string_view to_text(LookupError e);

// How discover_peers() reaches the network; tests replace the browse.
struct LookupOptions {
  std::uint16_t port = DISCOVERY_PORT;  // the beacons' port
  // Runs on the browse thread; empty means browse_mdns().
  std::function<Expected<std::vector<DiscoveredPeer>, MdnsError>(
      std::chrono::nanoseconds)>
      browse;
};

// Runs browse_mdns() on a thread of its own and query_lan() on the calling
// thread, both for the time-out clamped to 250 ms .. 5 s, then merges and
// orders the results (see merge_peers). Blocks for about the clamped
// time-out. Fails only when the browse thread cannot be started.
[[nodiscard]] Expected<std::vector<DiscoveredPeer>, LookupError> discover_peers(
    std::chrono::nanoseconds timeout, const LookupOptions& options = {});

// Broadcasts the query "VXD1|Q" once to 255.255.255.255 and once to
// 127.0.0.1 at `port` and collects announcements for `timeout`, one record
// per id (the latest wins). The socket holds `port` when it can, so that
// periodic broadcasts reach it too, else a free port. Returns at once with
// nothing when no socket can be had.
std::vector<DiscoveredPeer> query_lan(std::uint16_t port,
                                      std::chrono::nanoseconds timeout);

}  // namespace core::discovery
