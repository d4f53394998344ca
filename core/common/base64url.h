// base64url without padding (RFC 4648 section 5), as keys, fingerprints and
// nonces travel in texts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"

namespace core {

enum class Base64Error {
  // A character outside A-Z a-z 0-9 - _ (padding '=' included).
  InvalidCharacter,
  // A length of 1 modulo 4 cannot come from any byte string.
  InvalidLength,
  // The last character carries bits that are not zero (non-canonical text).
  NonZeroTrailingBits,
};

std::string_view to_text(Base64Error e);

// Returns the unpadded base64url text of `bytes`.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Returns the bytes of an unpadded base64url `text`; rejects padding, other
// alphabets, impossible lengths and non-canonical trailing bits.
[[nodiscard]] Expected<std::vector<std::uint8_t>, Base64Error>
base64url_decode(std::string_view text);

}  // namespace core
