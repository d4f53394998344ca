// Merging and ordering of the peer lookup's results. Pure functions.
#pragma once

#include <chrono>
#include <vector>

#include "core/discovery/peer_records.h"

namespace core::discovery {

// Returns the lookup's time-out clamped to 250 ms .. 5 s.
std::chrono::nanoseconds clamp_lookup_timeout(std::chrono::nanoseconds t);

// Merges `lan` then `mdns` per id: the first record of an id is kept whole;
// later ones only fill an empty fingerprint and add addresses not yet present.
// Then orders each record's addresses (non-loopback IPv4, non-loopback IPv6,
// loopback IPv4, loopback IPv6; stable) and the records by name bytes
// (stable).
std::vector<DiscoveredPeer> merge_peers(std::vector<DiscoveredPeer> lan,
                                        std::vector<DiscoveredPeer> mdns);

}  // namespace core::discovery
