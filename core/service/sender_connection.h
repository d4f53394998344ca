// The sender role's way to a desktop: finding desktops on the network,
// connecting from a scanned pairing code or a discovered desktop, the
// pairing exchange, and what a successful connection leaves in the core
// (trust entry, sender session, outbound queue, control tasks, link).
//
// The connects block their caller while the network steps run on the core's
// runtime; called on a runtime worker they refuse with
// CONNECT_ON_RUNTIME_THREAD instead of waiting on themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "core/common/expected.h"
#include "core/common/socket_address.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/pairing_offer.h"
#include "core/crypto/sas_code.h"
#include "core/discovery/peer_lookup.h"
#include "core/discovery/peer_records.h"
#include "core/quic/connection.h"
#include "core/quic/endpoint.h"
#include "core/quic/runtime.h"
#include "core/quic/transport_settings.h"
#include "core/service/core_state.h"
#include "core/service/session_status.h"
#include "core/storage/trust_store_file.h"
#include "core/wire/transport_error.h"

namespace core::service {

// The TLS server name of every connect; peers judge each other by key only.
inline constexpr std::string_view DESKTOP_SERVER_NAME =
    "desktop.vantorelix.local";
// The name a desktop reached through its pairing code is stored under.
inline constexpr std::string_view QR_DESKTOP_NAME = "Vantorelix Desktop";
// The platform text of a desktop's trust entry.
inline constexpr std::string_view DESKTOP_PLATFORM_TEXT = "Desktop";
inline constexpr std::uint32_t MIN_DISCOVERY_MS = 300;
inline constexpr std::uint32_t MAX_DISCOVERY_MS = 4000;
// Room of the sender role's outbound control queue.
inline constexpr std::size_t MOBILE_OUTBOUND_CAPACITY = 16;

inline constexpr std::string_view NO_ENDPOINT_TO_CONNECT =
    "no endpoint available to connect";
inline constexpr std::string_view NO_VALID_DISCOVERED_ADDRESS =
    "no valid endpoint addresses for discovered desktop";
inline constexpr std::string_view UNEXPECTED_PAIRING_RESPONSE =
    "unexpected pairing response";
inline constexpr std::string_view PAIRING_REJECTED = "pairing rejected by desktop";
// Returned when a blocking connect is asked for on a runtime worker.
inline constexpr std::string_view CONNECT_ON_RUNTIME_THREAD =
    "sender-role connect cannot wait on a runtime worker thread";

// The sender role's link, the value of CoreState.mobile_session. Dropping
// the last handle releases the endpoint and the connection.
struct MobileLink {
  quic::Endpoint endpoint;
  quic::Connection connection;
  crypto::PeerPublicKey desktop_key;
  // Tells this link's control tasks from those of a later link.
  std::uint64_t generation = 0;
};
using DesktopLink = MobileLink;

// One desktop as discover_desktops() reports it.
struct DiscoveredDesktop {
  std::string id;
  std::string name;
  std::string fingerprint;             // never empty
  std::vector<std::string> addresses;  // socket-address texts, never empty
  bool already_trusted = false;

  bool operator==(const DiscoveredDesktop&) const = default;
};

// What tests change about the connects; the defaults are the product's.
struct SenderOptions {
  // Null: the transport's default settings.
  std::shared_ptr<const quic::TransportSettings> transport;
};

// Returns `timeout_ms` clamped to 300..4000.
std::chrono::milliseconds clamp_discovery_time(std::uint32_t timeout_ms);

// Returns the peers that have a fingerprint and an address, as desktops
// marked trusted when their fingerprint text or id is among the trust
// entries' `fingerprints` or `device_ids`, the trusted first, each group
// ordered by name bytes (stable).
std::vector<DiscoveredDesktop> desktops_from_peers(
    const std::vector<discovery::DiscoveredPeer>& peers,
    const std::unordered_set<std::string>& fingerprints,
    const std::unordered_set<std::string>& device_ids);

// Returns "<code> · <words>", the text shown while the desktop decides.
std::string verification_text(const crypto::SasCode& sas);

// Looks for desktops for the clamped time and lists them as above. Fails
// only with the core's text.
[[nodiscard]] Expected<std::vector<DiscoveredDesktop>, std::string>
discover_desktops(const std::shared_ptr<CoreState>& core,
                  std::uint32_t timeout_ms,
                  const discovery::LookupOptions& lookup = {});
[[nodiscard]] Expected<std::vector<DiscoveredDesktop>, std::string>
discover_desktops(std::uint32_t timeout_ms);

// Connects to the desktop of a scanned pairing code.
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
connect_to_desktop_qr(const std::shared_ptr<CoreState>& core,
                      std::string_view qr_payload,
                      const SenderOptions& options = {});
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
connect_to_desktop_qr(std::string_view qr_payload);

// Connects to a desktop as discover_desktops() listed it; the desktop's user
// decides while get_pending_mobile_sas() shows the verification code.
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
connect_to_discovered_desktop(const std::shared_ptr<CoreState>& core,
                              const std::vector<std::string>& addresses,
                              std::string_view fingerprint,
                              std::string_view desktop_name,
                              const SenderOptions& options = {});
[[nodiscard]] Expected<SessionStatusSnapshot, std::string>
connect_to_discovered_desktop(const std::vector<std::string>& addresses,
                              std::string_view fingerprint,
                              std::string_view desktop_name);

// Ends the current link, dials the endpoints in order, pairs (a nonce of
// zeros means none: the desktop's user decides) and on success installs the
// new link. Every failure comes back as its text.
[[nodiscard]] Expected<SessionStatusSnapshot, std::string> connect_and_pair(
    const std::shared_ptr<CoreState>& core,
    const std::vector<SocketAddress>& endpoints,
    const crypto::Fingerprint& desktop_fingerprint,
    const crypto::PairingNonce& pairing_nonce, std::string_view desktop_name,
    const SenderOptions& options = {});

struct DialedDesktop {
  quic::Connection connection;
  crypto::PeerPublicKey desktop_key;
};

// One connection attempt to `address` with DESKTOP_SERVER_NAME.
quic::Task<Expected<DialedDesktop, wire::TransportError>> dial_desktop(
    quic::Endpoint endpoint, asio::ip::udp::endpoint address);

// Opens the control stream, sends the pair request, reads the desktop's one
// answer and on acceptance sends this device's capabilities.
quic::Task<Expected<quic::BiStream, wire::TransportError>> pair_with_desktop(
    quic::Connection connection, std::string device_name,
    crypto::PairingNonce pairing_nonce);

// Returns the asio form of a socket address.
asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& address);

}  // namespace core::service
