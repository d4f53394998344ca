// Per-user protection of small secrets (the device's identity key) at rest:
// only the same user account on the same machine can read them back.
#pragma once

#include <cstdint>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "platform/protect/protect_error.h"

namespace platform::protect {

template <class T>
using Result = tl::expected<T, ProtectError>;

// Blob layout: magic "VXPK", version byte, 12-byte nonce, ciphertext, 16-byte
// tag. A DER document starts with 0x30, so it never looks like a blob.
inline constexpr std::uint8_t BLOB_MAGIC[4] = {'V', 'X', 'P', 'K'};
inline constexpr std::uint8_t BLOB_VERSION = 1;
inline constexpr std::size_t BLOB_HEADER_LEN = 5;
inline constexpr std::size_t BLOB_NONCE_LEN = 12;
inline constexpr std::size_t BLOB_TAG_LEN = 16;

// Returns true when `bytes` begin with the blob magic, whatever follows.
bool is_protected_blob(std::span<const std::uint8_t> bytes);

// Seals and opens secrets for the current user. Implementations are safe to
// call from several threads at once and may do file I/O.
class Protector {
 public:
  virtual ~Protector() = default;

  // Returns a blob that only unprotect() of the same user can open.
  // Fails with NoKeyFolder, KeyFolder, KeyUnreadable, KeyFileUnsafe,
  // KeyWrite, RandomFailure or Cipher.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> protect(
      std::span<const std::uint8_t> plain) const = 0;

  // Returns the plain bytes sealed in `blob`. Fails with NotProtected,
  // UnsupportedVersion, Truncated, AuthFailed, Cipher, any key error above,
  // KeyMissing when the user's key is gone or KeyFileMalformed.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> blob) const = 0;
};

}  // namespace platform::protect
