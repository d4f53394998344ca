// The in-memory trust state that every TLS handshake consults: pinned peer
// keys, one-shot pending fingerprints and the pairing switch.
#pragma once

#include <memory>
#include <unordered_set>
#include <vector>

#include "core/common/poison_lock.h"
#include "core/crypto/device_identity.h"

namespace core::crypto {

// Shared by reference count between the core state and every verifier built
// from it; called from handshakes on the network threads and from API calls
// on the bridge's threads. Each field has its own reader-writer lock and no
// operation holds two of them at once. A poisoned lock makes queries answer
// no (and empty) and makes updates under it do nothing; nothing is raised.
// Does no I/O.
class PeerTrustStore {
 public:
  // Returns an empty store with the pairing switch off.
  static std::shared_ptr<PeerTrustStore> create();

  PeerTrustStore() = default;
  PeerTrustStore(const PeerTrustStore&) = delete;
  PeerTrustStore& operator=(const PeerTrustStore&) = delete;

  // Adds `key` to the pinned keys (adding it again changes nothing).
  void pin_peer_key(const PeerPublicKey& key);

  // Returns whether `key` is pinned; false when the lock is poisoned.
  bool is_pinned(const PeerPublicKey& key) const;

  // Returns copies of the pinned keys in no order; empty when poisoned.
  std::vector<PeerPublicKey> list_pinned_keys() const;

  // Removes `key` from the pinned keys and its fingerprint from the pending
  // ones. Returns true if either removal found something.
  bool revoke_peer(const PeerPublicKey& key);

  // Adds `fingerprint` as good for one handshake.
  void add_pending_fingerprint(const Fingerprint& fingerprint);

  // Sets whether the server role takes unknown client keys.
  void set_accept_pairing_clients(bool accept);

  // Returns the pairing switch; false when its lock is poisoned.
  bool accept_pairing_clients() const;

  // Returns true if `key` is pinned; otherwise uses up the pending entry of
  // its fingerprint and returns whether there was one. Under the write lock,
  // so two handshakes showing the same key cannot share one pending entry.
  bool verify_peer_key(const PeerPublicKey& key);

 private:
  RwLock<std::unordered_set<PeerPublicKey>> pinned_keys_;
  RwLock<std::unordered_set<Fingerprint>> pending_fingerprints_;
  RwLock<bool> accept_pairing_clients_{false};
};

}  // namespace core::crypto
