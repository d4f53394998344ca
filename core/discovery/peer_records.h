// The two records that the beacon, mDNS and the peer lookup share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/socket_address.h"
#include "core/discovery/ip_address.h"

namespace core::discovery {

// What a receiving desktop tells about itself. Built by the receiver; the
// beacon and the mDNS registration only read it.
struct PeerAdvertisement {
  std::string id;           // short device id, 12 base64url characters
  std::string name;         // display name, any characters
  std::string fingerprint;  // 43-character fingerprint text
  std::vector<std::string> capabilities;
  std::uint16_t port = 0;  // UDP port of the QUIC receiver
};

// One desktop as a search found it; `id` is the merge key.
struct DiscoveredPeer {
  std::string id;
  std::string name;
  std::string fingerprint;  // may be empty
  std::vector<SocketAddress> addresses;
  std::vector<std::string> capabilities;

  bool operator==(const DiscoveredPeer&) const = default;
};

}  // namespace core::discovery
