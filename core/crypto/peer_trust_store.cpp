/*
 * Keeps three separately locked pieces of state and answers from them whether a peer key is
 * trusted. Pinned keys stay until revoked, while a pending fingerprint is erased by the first
 * verification that matches it, which does not pin the key. Each accessor tests its lock guard
 * before touching the value, so a failed lock falls through to the negative or empty answer.
 */
#include "core/crypto/peer_trust_store.h"

namespace core::crypto {

std::shared_ptr<PeerTrustStore> PeerTrustStore::create() {
  return std::make_shared<PeerTrustStore>();
}

void PeerTrustStore::pin_peer_key(const PeerPublicKey& key) {
  if (auto keys = pinned_keys_.write()) (*keys)->insert(key);
}

bool PeerTrustStore::is_pinned(const PeerPublicKey& key) const {
  auto keys = pinned_keys_.read();
  return keys && (*keys)->contains(key);
}

std::vector<PeerPublicKey> PeerTrustStore::list_pinned_keys() const {
  auto keys = pinned_keys_.read();
  if (!keys) return {};
  return {(*keys)->begin(), (*keys)->end()};
}

bool PeerTrustStore::revoke_peer(const PeerPublicKey& key) {
  bool removed = false;
  if (auto keys = pinned_keys_.write()) removed = (*keys)->erase(key) > 0;
  const Fingerprint fp = fingerprint_of(key);
  // The erase stands left of `||` so that it runs even when the pinned removal already set
  // `removed`.
  if (auto pending = pending_fingerprints_.write())
    removed = ((*pending)->erase(fp) > 0) || removed;
  return removed;
}

void PeerTrustStore::add_pending_fingerprint(const Fingerprint& fingerprint) {
  if (auto pending = pending_fingerprints_.write())
    (*pending)->insert(fingerprint);
}

void PeerTrustStore::set_accept_pairing_clients(bool accept) {
  if (auto flag = accept_pairing_clients_.write()) **flag = accept;
}

bool PeerTrustStore::accept_pairing_clients() const {
  auto flag = accept_pairing_clients_.read();
  return flag && **flag;
}

bool PeerTrustStore::verify_peer_key(const PeerPublicKey& key) {
  {
    auto keys = pinned_keys_.read();
    if (!keys) return false;
    if ((*keys)->contains(key)) return true;
  }
  // The inner scope has released the read lock by now. Erasing is both test and use: the caller
  // that gets a count of 1 wins, and a later one gets 0.
  auto pending = pending_fingerprints_.write();
  return pending && (*pending)->erase(fingerprint_of(key)) > 0;
}

}  // namespace core::crypto
