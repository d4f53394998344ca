// DNS-SD over mDNS through avahi-daemon: registering the desktop's service
// and browsing for desktops.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/expected.h"
#include "core/discovery/mdns_error.h"
#include "core/discovery/mdns_records.h"
#include "core/discovery/peer_records.h"

namespace core::discovery {

// One responder per registration: an Avahi client with its own event-loop
// thread and the entry group that holds the service and its host's address
// records. Defined in mdns.cpp.
class MdnsResponder;

// What register_mdns() returns; the receiver keeps it until stop.
struct MdnsRegistration {
  std::string full_name;  // "<instance>._vantorelix._udp.local."
  std::unique_ptr<MdnsResponder> responder;

  MdnsRegistration();
  MdnsRegistration(MdnsRegistration&&) noexcept;
  MdnsRegistration& operator=(MdnsRegistration&&) noexcept;
  ~MdnsRegistration();  // shuts the responder down if still held
};

struct MdnsOptions {
  // How often the machine's interface addresses are compared with the
  // published host records; a change republishes them. Zero: never.
  std::chrono::milliseconds address_refresh{2000};
};

// Publishes the service "vx-<id>" of type _vantorelix._udp on the host
// "vx-<id>.local." with the six TXT properties. The host's A/AAAA records
// are published by us for the machine's non-loopback interface addresses,
// each on its own interface, and kept current by the responder's thread.
// Returns once the daemon has accepted the service; probing goes on in the
// daemon. A name another service holds, here or on the network, is given up
// for the next free one ("vx-<id> #2" on the host "vx-<id>-2"), and when the
// daemon restarts the service is published again; both are logged (target
// "vx_discovery::mdns"). Errors: see MdnsError.
[[nodiscard]] Expected<MdnsRegistration, MdnsError> register_mdns(
    const PeerAdvertisement& advertisement, const MdnsOptions& options = {});

// Withdraws the service and shuts its responder down; outcomes not awaited,
// failures ignored.
void unregister_mdns(MdnsRegistration registration);

// Browses for _vantorelix._udp for the whole `timeout` on the calling thread
// and returns one record per id (resolutions of one service merged, a later
// service with the same id replacing an earlier one). Errors:
// DaemonUnavailable/ClientFailed when no client could be made, BrowseFailed
// when the browse could not start.
[[nodiscard]] Expected<std::vector<DiscoveredPeer>, MdnsError> browse_mdns(
    std::chrono::nanoseconds timeout);

}  // namespace core::discovery
