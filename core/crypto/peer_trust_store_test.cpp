/*
 * Checks the trust store through its public calls: pinning, listing and revoking, the single use
 * of pending fingerprints, the pairing switch, and verification under contention. Keys are made
 * from one seed byte, so different seeds stand for different peers. Each test creates its own
 * store, and the threaded one makes a new store per round.
 */
#include "core/crypto/peer_trust_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace core::crypto {
namespace {

PeerPublicKey key_of(std::uint8_t seed) {
  PeerPublicKey k;
  k.bytes.fill(seed);
  return k;
}

TEST(PeerTrustStoreTest, PinListAndRevoke) {
  auto store = PeerTrustStore::create();
  EXPECT_FALSE(store->accept_pairing_clients());
  EXPECT_TRUE(store->list_pinned_keys().empty());

  store->pin_peer_key(key_of(1));
  store->pin_peer_key(key_of(1));
  store->pin_peer_key(key_of(2));
  auto listed = store->list_pinned_keys();
  // The list comes from an unordered set, so it is sorted before comparing. Pinning key 1 twice
  // must still give one entry.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<PeerPublicKey>{key_of(1), key_of(2)}));
  EXPECT_TRUE(store->is_pinned(key_of(1)));

  EXPECT_TRUE(store->revoke_peer(key_of(1)));
  EXPECT_FALSE(store->is_pinned(key_of(1)));
  // Nothing is left to remove the second time, so the result turns false.
  EXPECT_FALSE(store->revoke_peer(key_of(1)));
  EXPECT_FALSE(store->revoke_peer(key_of(3)));  // neither pinned nor pending
  EXPECT_TRUE(store->is_pinned(key_of(2)));
}

TEST(PeerTrustStoreTest, PendingFingerprintIsGoodForOneVerification) {
  auto store = PeerTrustStore::create();
  store->add_pending_fingerprint(fingerprint_of(key_of(7)));
  // A key that does not match must leave the entry of key 7 in place for the next line.
  EXPECT_FALSE(store->verify_peer_key(key_of(8)));
  EXPECT_TRUE(store->verify_peer_key(key_of(7)));
  // The previous call used up the entry and pinned nothing, so the same key now fails.
  EXPECT_FALSE(store->verify_peer_key(key_of(7)));
  EXPECT_FALSE(store->is_pinned(key_of(7)));

  // A pinned key verifies every time and leaves its pending entry alone.
  store->pin_peer_key(key_of(9));
  store->add_pending_fingerprint(fingerprint_of(key_of(9)));
  EXPECT_TRUE(store->verify_peer_key(key_of(9)));
  EXPECT_TRUE(store->verify_peer_key(key_of(9)));
  // Revoking removes both, and reports the removal.
  EXPECT_TRUE(store->revoke_peer(key_of(9)));
  // Had the pending entry of key 9 outlived the revocation, this call would find it and return
  // true.
  EXPECT_FALSE(store->verify_peer_key(key_of(9)));

  store->add_pending_fingerprint(fingerprint_of(key_of(5)));
  EXPECT_TRUE(store->revoke_peer(key_of(5)));  // pending only
  EXPECT_FALSE(store->verify_peer_key(key_of(5)));
}

TEST(PeerTrustStoreTest, PairingSwitchFollowsItsSetter) {
  auto store = PeerTrustStore::create();
  store->set_accept_pairing_clients(true);
  EXPECT_TRUE(store->accept_pairing_clients());
  // The switch is no trust of its own.
  EXPECT_FALSE(store->verify_peer_key(key_of(4)));
  store->set_accept_pairing_clients(false);
  EXPECT_FALSE(store->accept_pairing_clients());
}

TEST(PeerTrustStoreTest, ConcurrentHandshakesShareNoPendingEntry) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    auto store = PeerTrustStore::create();
    store->add_pending_fingerprint(fingerprint_of(key_of(3)));
    std::atomic<int> winners{0};
    // Threads spin on this flag until all have been created, so that their verifications overlap
    // as much as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (store->verify_peer_key(key_of(3))) ++winners;
        // Writers on the other locks at the same time.
        store->pin_peer_key(key_of(static_cast<std::uint8_t>(100 + i)));
        store->set_accept_pairing_clients(i % 2 == 0);
        (void)store->list_pinned_keys();
      });
    go = true;
    for (auto& t : threads) t.join();
    // Sixteen threads show the same key against one entry: one erase finds it and the other
    // fifteen find nothing.
    EXPECT_EQ(winners.load(), 1);
    // The threads pin seeds 100 to 115, all different, and the winning key 3 is not pinned, which
    // leaves 16 keys.
    EXPECT_EQ(store->list_pinned_keys().size(), std::size_t{kThreads});
  }
}

}  // namespace
}  // namespace core::crypto
