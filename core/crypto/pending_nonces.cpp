/*
 * Issues and redeems one-time nonces held in a hash map with their expiry times. Registering and
 * consuming take the mutex, prune by the caller's `now`, and then touch the one entry. The caller
 * supplies the time, so no clock is read here.
 */
#include "core/crypto/pending_nonces.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstring>
#include <random>
#include <string_view>

namespace core::crypto {
namespace {

std::array<std::uint8_t, 16> hash_key() {
  std::array<std::uint8_t, 16> key{};
  if (gnutls_rnd(GNUTLS_RND_NONCE, key.data(), key.size()) < 0) {
    // The table works without a secret key; it only loses flood resistance.
    std::random_device rd;
    for (auto& b : key) b = static_cast<std::uint8_t>(rd());
  }
  return key;
}

}  // namespace

std::size_t PendingNonces::KeyedHash::operator()(
    const PairingNonce& nonce) const noexcept {
  // The first 16 bytes hold the key, which leaves 16 for the nonce.
  std::array<char, 32> buf;
  std::memcpy(buf.data(), key.data(), key.size());
  std::memcpy(buf.data() + key.size(), nonce.data(), nonce.size());
  return std::hash<std::string_view>{}(
      std::string_view(buf.data(), buf.size()));
}

// The hasher carries its key inside the map, so one table hashes with the same key for its whole
// life.
PendingNonces::PendingNonces() : entries_(0, KeyedHash{hash_key()}) {}

// The caller must hold `mutex_`. The comparison is strict: an entry expiring at 1300 survives
// `now` = 1300 and goes at 1301.
void PendingNonces::prune(std::uint64_t now) {
  std::erase_if(entries_, [now](const auto& e) { return e.second < now; });
}

void PendingNonces::register_nonce(const PairingNonce& nonce,
                                   std::uint64_t expires_at,
                                   std::uint64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  entries_.insert_or_assign(nonce, expires_at);
}

Expected<void, CryptoError> PendingNonces::consume(const PairingNonce& nonce,
                                                   std::uint64_t now) {
  std::lock_guard lock(mutex_);
  prune(now);
  auto it = entries_.find(nonce);
  // Used, expired and never registered nonces look the same here, since none has an entry.
  if (it == entries_.end()) return unexpected(CryptoError::nonce_rejected());
  const bool fresh = it->second >= now;
  entries_.erase(it);
  if (!fresh) return unexpected(CryptoError::nonce_rejected());
  return {};
}

std::size_t PendingNonces::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace core::crypto
