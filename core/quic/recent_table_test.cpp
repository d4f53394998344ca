#include "core/quic/recent_table.h"

#include <gtest/gtest.h>

#include <string>

namespace core::quic::detail {
namespace {

TEST(RecentTableTest, KeepsWhatIsUsedAndDropsTheStaleAFewAtATime) {
  RecentTable<int, std::string> t;
  bool made = false;
  t.touch(1, 10, &made) = "one";
  EXPECT_TRUE(made);
  t.touch(2, 20) = "two";
  t.touch(3, 30) = "three";
  // Used again, 1 is now the latest: 2 is the oldest.
  EXPECT_EQ(t.touch(1, 40, &made), "one");
  EXPECT_FALSE(made);

  EXPECT_EQ(t.expire(35, 8), 3u);  // dropped 2 and 3, stopped at 1
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.find(2), nullptr);
  ASSERT_NE(t.find(1), nullptr);
  EXPECT_EQ(*t.find(1), "one");

  t.touch(4, 50);
  t.drop_oldest();
  EXPECT_EQ(t.find(1), nullptr);
  EXPECT_NE(t.find(4), nullptr);
  // Emptied, it gives its pool back and serves as new.
  t.drop_oldest();
  EXPECT_TRUE(t.empty());
  t.touch(5, 60) = "five";
  EXPECT_EQ(*t.find(5), "five");
  EXPECT_EQ(t.expire(70, 8), 1u);
  EXPECT_TRUE(t.empty());
}

TEST(RecentTableTest, EachExpiryLooksAtNoMoreThanItIsAllowed) {
  // A flood's many addresses: stale or not, one call stays within its
  // steps, and calls that keep pace with the uses empty the stale part.
  RecentTable<int, int> t;
  constexpr int kStale = 100'000;
  for (int i = 0; i < kStale; ++i) t.touch(i, static_cast<std::uint64_t>(i));
  for (int i = 0; i < 1000; ++i)
    t.touch(kStale + i, static_cast<std::uint64_t>(kStale + i));
  std::size_t calls = 0;
  for (;;) {
    const std::size_t before = t.size();
    EXPECT_LE(t.expire(kStale, 4), 4u);
    ++calls;
    if (t.size() == before) break;
  }
  EXPECT_EQ(t.size(), 1000u);
  EXPECT_EQ(calls, kStale / 4 + 1);
  // Nothing stale is left: one look, and no drop.
  EXPECT_EQ(t.expire(kStale, 4), 1u);
  EXPECT_EQ(t.size(), 1000u);
}

}  // namespace
}  // namespace core::quic::detail
