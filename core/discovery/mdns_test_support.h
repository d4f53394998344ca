// Test support for the mDNS tests against the test namespace's avahi-daemon
// (scripts/services/avahi.sh): finding a service by id in repeated browses.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/discovery/mdns.h"

namespace core::discovery::testing {

inline std::optional<DiscoveredPeer> find_id(
    const std::vector<DiscoveredPeer>& v, const std::string& id) {
  for (const auto& p : v)
    if (p.id == id) return p;
  return std::nullopt;
}

// Browses in 1 s rounds, at most `rounds`, until `done` holds for the record
// of `id` (absent when not found): the daemon probes a new name before it
// announces it, and each address family resolves on its own.
inline std::optional<DiscoveredPeer> browse_until(
    const std::string& id,
    const std::function<bool(const std::optional<DiscoveredPeer>&)>& done,
    int rounds = 8) {
  std::optional<DiscoveredPeer> p;
  for (int round = 0; round < rounds; ++round) {
    auto found = browse_mdns(std::chrono::seconds(1));
    EXPECT_TRUE(found) << to_text(found.error());
    if (!found) return std::nullopt;
    p = find_id(*found, id);
    if (done(p)) break;
  }
  return p;
}

}  // namespace core::discovery::testing
