// The pairing offer a desktop shows as a QR code, and its URI form
// "vx://p1?fp=...&ep=...&n=...&t=..." in both directions. Pure functions
// except create_pairing_offer(), which draws the nonce.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/common/socket_address.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/device_identity.h"

namespace core::crypto {

inline constexpr std::size_t PAIRING_NONCE_LEN = 16;
inline constexpr std::size_t MAX_PAIRING_ENDPOINTS = 8;
inline constexpr std::size_t MAX_PAIRING_URI_LEN = 1024;

using PairingNonce = std::array<std::uint8_t, PAIRING_NONCE_LEN>;

struct PairingOffer {
  // Where the desktop accepts connections, in the creator's order; 1 to 8.
  std::vector<SocketAddress> endpoints;
  // SHA-256 of the desktop's identity key.
  Fingerprint fingerprint;
  PairingNonce nonce{};
  // Unix seconds; the offer holds while now <= expires_at.
  std::uint64_t expires_at = 0;

  bool operator==(const PairingOffer&) const = default;
};

// Returns an offer for `identity` at `endpoints` with a fresh random nonce,
// expiring at now + ttl_seconds (saturating). Fails with MalformedPairingUri
// "endpoints count must be 1..=8", or RandomFailure if the random source
// fails.
[[nodiscard]] Expected<PairingOffer, CryptoError> create_pairing_offer(
    const DeviceIdentity& identity, std::span<const SocketAddress> endpoints,
    std::uint64_t now, std::uint64_t ttl_seconds);

// Returns "vx://p1?fp={fingerprint}&ep={a,b,...}&n={nonce}&t={expires_at}".
std::string build_pairing_uri(const PairingOffer& offer);

// Returns the offer in `text`, valid at `now`. Fails with MalformedPairingUri
// naming the first failed check, or PairingUriExpired when now > t.
[[nodiscard]] Expected<PairingOffer, CryptoError> parse_pairing_uri(
    std::string_view text, std::uint64_t now);

}  // namespace core::crypto
