/*
 * Joins LAN and mDNS results into one sorted list and bounds the lookup's time-out. Records move
 * into a table keyed by id, LAN first, so a LAN record decides name and capabilities and later
 * ones only complete it. Addresses are sorted within each record, then the records by name; as the
 * table yields ids in order and the sort is stable, equal names come out ordered by id.
 */
#include "core/discovery/peer_merge.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace core::discovery {

std::chrono::nanoseconds clamp_lookup_timeout(std::chrono::nanoseconds t) {
  using namespace std::chrono_literals;
  return std::clamp<std::chrono::nanoseconds>(t, 250ms, 5s);
}

std::vector<DiscoveredPeer> merge_peers(std::vector<DiscoveredPeer> lan,
                                        std::vector<DiscoveredPeer> mdns) {
  std::map<std::string, DiscoveredPeer> table;
  auto add = [&table](DiscoveredPeer&& peer) {
    auto it = table.find(peer.id);
    if (it == table.end()) {
      // Copied first, because the same call moves peer and with it the id.
      std::string key = peer.id;
      table.emplace(std::move(key), std::move(peer));
      return;
    }
    DiscoveredPeer& kept = it->second;
    if (kept.fingerprint.empty() && !peer.fingerprint.empty())
      kept.fingerprint = peer.fingerprint;
    for (const SocketAddress& a : peer.addresses)
      if (std::find(kept.addresses.begin(), kept.addresses.end(), a) ==
          kept.addresses.end())
        kept.addresses.push_back(a);
  };
  for (auto& p : lan) add(std::move(p));
  for (auto& p : mdns) add(std::move(p));

  std::vector<DiscoveredPeer> out;
  out.reserve(table.size());
  for (auto& [id, peer] : table) {
    std::stable_sort(
        peer.addresses.begin(), peer.addresses.end(),
        [](const SocketAddress& a, const SocketAddress& b) {
          return std::pair(IpAddress::of(a).is_loopback(), a.is_v6()) <
                 std::pair(IpAddress::of(b).is_loopback(), b.is_v6());
        });
    out.push_back(std::move(peer));
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::stable_sort(out.begin(), out.end(),
                   [](const DiscoveredPeer& a, const DiscoveredPeer& b) {
                     return a.name < b.name;
                   });
  return out;
}

}  // namespace core::discovery
