// The desktop's table of issued pairing nonces: each is good for one
// successful consumption before its expiry.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "core/common/expected.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/pairing_offer.h"

namespace core::crypto {

// A map from nonce to expiry (Unix seconds) with randomly keyed hashing and
// no size limit: every call first drops the entries that have expired.
// Internally locked, so racing consumers of one nonce see exactly one
// success; called from admission tasks and the pairing-code operation.
class PendingNonces {
 public:
  PendingNonces();
  PendingNonces(const PendingNonces&) = delete;
  PendingNonces& operator=(const PendingNonces&) = delete;

  // Drops entries with expiry < `now`, then records `nonce` until
  // `expires_at` (a nonce already held takes the new expiry).
  void register_nonce(const PairingNonce& nonce, std::uint64_t expires_at,
                      std::uint64_t now);

  // Drops entries with expiry < `now`, then removes `nonce`. Fails with
  // NonceRejected when it was unknown, expired or already used.
  [[nodiscard]] Expected<void, CryptoError> consume(const PairingNonce& nonce,
                                                    std::uint64_t now);

  // Returns the number of entries held (expired ones included until the
  // next call prunes them).
  std::size_t size() const;

 private:
  struct KeyedHash {
    std::array<std::uint8_t, 16> key{};
    std::size_t operator()(const PairingNonce& nonce) const noexcept;
  };
  void prune(std::uint64_t now);

  mutable std::mutex mutex_;
  std::unordered_map<PairingNonce, std::uint64_t, KeyedHash> entries_;
};

// The free-function names the callers use.
inline void register_pairing_nonce(PendingNonces& table,
                                   const PairingNonce& nonce,
                                   std::uint64_t expires_at,
                                   std::uint64_t now) {
  table.register_nonce(nonce, expires_at, now);
}
[[nodiscard]] inline Expected<void, CryptoError> consume_pairing_nonce(
    PendingNonces& table, const PairingNonce& nonce, std::uint64_t now) {
  return table.consume(nonce, now);
}

}  // namespace core::crypto
