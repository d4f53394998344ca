// What the mDNS registration publishes and how a resolved service becomes a
// DiscoveredPeer. Pure: no responder here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/peer_records.h"

namespace core::discovery {

inline constexpr std::string_view MDNS_SERVICE_TYPE = "_vantorelix._udp.local.";

// "vx-" and the advertisement's id, unchanged.
std::string mdns_instance_name(const PeerAdvertisement& advertisement);
// The instance name and ".local.".
std::string mdns_host_name(const PeerAdvertisement& advertisement);
// The six TXT properties: v, id, name, fp, p, cap.
std::map<std::string, std::string> mdns_txt_properties(
    const PeerAdvertisement& advertisement);

// One TXT item as it came off the wire; `value` is absent for a key-only item.
struct TxtItem {
  std::string key;
  std::optional<std::string> value;  // raw bytes, not yet checked
};

// A resolved service as the responder hands it over.
struct ResolvedService {
  std::string full_name;
  std::uint16_t port = 0;
  std::vector<IpAddress> addresses;  // in the responder's order
  std::vector<TxtItem> txt;
};

// Builds the peer record: TXT keys looked up without regard to case, a key
// without a value or with a non-UTF-8 value reads as empty; fallbacks are
// the full name for the id, "Vantorelix PC" for the name, empty for the
// fingerprint and no capabilities.
DiscoveredPeer peer_from_resolved(const ResolvedService& service);

}  // namespace core::discovery
