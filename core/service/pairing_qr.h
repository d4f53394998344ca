// Pairing codes: the desktop makes a fresh offer for its QR code, the phone
// side checks a scanned one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "core/common/expected.h"
#include "core/service/core_state.h"

namespace core::service {

inline constexpr std::uint64_t PAIRING_QR_TTL_SECONDS = 300;
inline constexpr std::uint16_t DEFAULT_RECEIVER_PORT = 48291;

struct PairingQrInfo {
  std::string qr_payload;
  std::string device_id;
  std::vector<std::string> endpoints;
  std::uint64_t expires_at = 0;
  std::uint64_t ttl_seconds = PAIRING_QR_TTL_SECONDS;
};

struct ParsedPairingQr {
  std::string fingerprint;
  std::vector<std::string> endpoints;
  std::uint64_t expires_at = 0;
};

// Returns the address this machine would use towards the LAN, found by
// connecting an unbound UDP socket (which sends nothing) and reading its
// local address; 127.0.0.1 when that fails or yields a loopback address.
asio::ip::address probe_local_address();

// Returns the pairing endpoints for `lan`: [lan:port, 127.0.0.1:port], or
// only the loopback one when `lan` is itself a loopback address.
std::vector<SocketAddress> pairing_endpoints(const asio::ip::address& lan,
                                             std::uint16_t port);

// Makes a new offer on `core` (port: the argument when present and not 0,
// else the running receiver's, else 48291), registers its nonce, makes it
// the active offer and opens pairing. Fails with the offer's error text.
[[nodiscard]] Expected<PairingQrInfo, std::string> create_pairing_qr(
    CoreState& core, std::optional<std::uint16_t> port);
// The same on the process-wide core.
[[nodiscard]] Expected<PairingQrInfo, std::string> create_pairing_qr(
    std::optional<std::uint16_t> port);

// Checks a scanned pairing URI at the current time.
[[nodiscard]] Expected<ParsedPairingQr, std::string> parse_pairing_qr(
    std::string_view qr_payload);

}  // namespace core::service
