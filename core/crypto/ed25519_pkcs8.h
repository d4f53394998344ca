// The one PKCS#8 form of an Ed25519 identity key: a OneAsymmetricKey v2 that
// carries the public key next to the 32-byte seed. Pure byte code, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/expected.h"

namespace core::crypto {

inline constexpr std::size_t ED25519_KEY_LEN = 32;

// The seed and public key read out of a document. The caller wipes `seed`.
struct Ed25519KeyParts {
  std::array<std::uint8_t, ED25519_KEY_LEN> seed{};
  std::array<std::uint8_t, ED25519_KEY_LEN> public_key{};
};

// Returns the 85-byte document
//   30 53  02 01 01  30 05 06 03 2b 65 70  04 22 04 20 <seed>
//          a1 23 03 21 00 <public key>
// in one allocation of its final size, so no stray copy of the seed is left.
std::vector<std::uint8_t> encode_ed25519_pkcs8(
    std::span<const std::uint8_t, ED25519_KEY_LEN> seed,
    std::span<const std::uint8_t, ED25519_KEY_LEN> public_key);

// Reads a version-2 Ed25519 OneAsymmetricKey in DER. The public key may be
// tagged [1] as a constructed wrapper around the BIT STRING (the form written
// above) or as an implicitly tagged BIT STRING (81 21 00 ...). Attributes,
// algorithm parameters, version 1 documents (no public key), indefinite or
// non-minimal lengths and trailing bytes are refused. The error is the reason
// text. Writes straight into `out` (which the caller wipes, on failure too),
// so the seed is never copied through temporaries. Does not check that the
// two keys belong together.
[[nodiscard]] Expected<void, std::string> decode_ed25519_pkcs8(
    std::span<const std::uint8_t> der, Ed25519KeyParts& out);

}  // namespace core::crypto
