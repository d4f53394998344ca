#include "core/common/poison_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(PoisonLockTest, WriterThatThrowsPoisonsForGood) {
  RwLock<int> lock(1);
  EXPECT_THROW(
      {
        auto g = lock.write();
        **g = 2;
        throw std::runtime_error("mid-update");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_FALSE(lock.read().has_value());
  EXPECT_FALSE(lock.write().has_value());
  // The value is still reachable for owners whose fallback is to go on.
  EXPECT_EQ(*lock.write_ignoring_poison(), 2);
}

TEST(PoisonLockTest, ReaderThatThrowsLeavesLockUsable) {
  RwLock<int> lock(5);
  EXPECT_THROW(
      {
        auto g = lock.read();
        throw std::runtime_error("reader");
      },
      std::runtime_error);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(**lock.read(), 5);
}

TEST(PoisonLockTest, GuardDestroyedNormallyInsideCatchDoesNotPoison) {
  // A guard taken and released inside a handler while another exception is
  // in flight must not count that exception as its own.
  Mutex<int> m(0);
  try {
    throw std::runtime_error("outer");
  } catch (...) {
    auto g = m.lock();
    **g = 1;
  }
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);
}

TEST(PoisonLockTest, MutexPoisonsAndSerialisesWriters) {
  Mutex<int> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ++**m.lock();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 8000);
  EXPECT_THROW(
      {
        auto g = m.lock();
        throw std::logic_error("x");
      },
      std::logic_error);
  EXPECT_FALSE(m.lock().has_value());
}

}  // namespace
}  // namespace core
