/*
 * Checks single use, expiry, replacement of an expiry and racing consumers of the nonce table.
 * Times are plain numbers passed in by each test, so no test waits for a clock. Most calls go
 * through the free functions, which forward to the table.
 */
#include "core/crypto/pending_nonces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace core::crypto {
namespace {

PairingNonce nonce_of(std::uint8_t v) {
  PairingNonce n;
  n.fill(v);
  return n;
}

// Reduces the result to success or failure; a success also removes the nonce, so asking twice
// gives different answers.
bool consumed(PendingNonces& t, std::uint8_t v, std::uint64_t now) {
  return consume_pairing_nonce(t, nonce_of(v), now).has_value();
}

TEST(PendingNoncesTest, EachNonceServesOnceUntilItsExpiry) {
  PendingNonces table;
  register_pairing_nonce(table, nonce_of(1), 1300, 1000);
  register_pairing_nonce(table, nonce_of(2), 1300, 1000);
  register_pairing_nonce(table, nonce_of(3), 1300, 1000);

  EXPECT_FALSE(consumed(table, 9, 1000));  // unknown
  EXPECT_TRUE(consumed(table, 1, 1300));   // the expiry second still holds
  EXPECT_FALSE(consumed(table, 1, 1300));  // used
  // With `now` = 1301 the prune drops nonces 2 and 3 together, as both expire at 1300.
  EXPECT_FALSE(consumed(table, 2, 1301));  // expired
  EXPECT_EQ(table.size(), 0u);             // 3 was pruned with it
  // An earlier `now` does not bring back an entry that a later one removed.
  EXPECT_FALSE(consumed(table, 3, 1000));  // pruning is final

  auto rejected = consume_pairing_nonce(table, nonce_of(9), 0);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(to_text(rejected.error()),
            "pairing nonce rejected (unknown, expired, or already used)");
}

TEST(PendingNoncesTest, RegisteringAgainKeepsOneEntryWithTheNewExpiry) {
  PendingNonces table;
  register_pairing_nonce(table, nonce_of(4), 2000, 1000);
  register_pairing_nonce(table, nonce_of(4), 1500, 1000);
  EXPECT_EQ(table.size(), 1u);
  // The second registration shortened the expiry from 2000 to 1500, so 1600 is too late.
  EXPECT_FALSE(consumed(table, 4, 1600));

  register_pairing_nonce(table, nonce_of(5), 1100, 1000);
  register_pairing_nonce(table, nonce_of(5), 3000, 1000);
  // Here the expiry grew from 1100 to 3000, so 2500 is in time.
  EXPECT_TRUE(consumed(table, 5, 2500));

  // Registering prunes too.
  register_pairing_nonce(table, nonce_of(6), 1200, 1000);
  register_pairing_nonce(table, nonce_of(7), 5000, 1201);
  // Nonce 6 expired at 1200 and is dropped at 1201, leaving nonce 7 alone.
  EXPECT_EQ(table.size(), 1u);
}

TEST(PendingNoncesTest, RacingConsumersOfOneNonceHaveOneWinner) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    PendingNonces table;
    register_pairing_nonce(table, nonce_of(8), 2000, 1000);
    std::atomic<int> winners{0};
    // Works as a starting gate: each thread adds itself and spins until all 16 have arrived.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        if (consumed(table, 8, 1000)) ++winners;
        // Unrelated registrations race with the consumers.
        register_pairing_nonce(
            table, nonce_of(static_cast<std::uint8_t>(20 + i)), 2000, 1000);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    // The winner removed nonce 8. The 16 registrations use values 20 to 35, and none expires at
    // time 1000, so exactly those remain.
    EXPECT_EQ(table.size(), std::size_t{kThreads});
  }
}

}  // namespace
}  // namespace core::crypto
