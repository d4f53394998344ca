// The verification code both screens show for a connection: four digits and
// two words derived from the TLS exporter bytes and both identity keys.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/device_identity.h"

namespace core::crypto {

// Bytes each side exports from the TLS 1.3 exporter for the code.
inline constexpr std::size_t SAS_KEYING_LEN = 32;

// The HKDF salt, 17 ASCII bytes; the same on every device.
inline constexpr std::string_view SAS_SALT = "vantorelix-sas-v1";

// The 32 words of the code, the same on every device.
extern const std::array<std::string_view, 32> SAS_WORDS;

struct SasCode {
  std::string code;   // exactly four decimal digits, leading zeros kept
  std::string words;  // two words joined by "-"
  bool operator==(const SasCode&) const = default;
};

// Returns the code for the four HKDF output bytes: (b0*256 + b1) mod 10000
// and the words W[b2 mod 32] "-" W[b3 mod 32].
SasCode sas_code_from_output(const std::array<std::uint8_t, 4>& b);

// Returns the code of a connection: HKDF-SHA256 with SAS_SALT over
// `exporter_secret`, expanded with the desktop's (TLS server's) key followed
// by the phone's (TLS client's) as info, to 4 bytes. Never fails.
SasCode derive_sas(
    std::span<const std::uint8_t, SAS_KEYING_LEN> exporter_secret,
    const PeerPublicKey& desktop_key, const PeerPublicKey& phone_key);

}  // namespace core::crypto
