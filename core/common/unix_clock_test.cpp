/*
 * Pins the epoch, a later second and a time before the epoch, which must give 0 rather than a huge
 * unsigned value.
 */
#include "core/common/unix_clock.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(UnixClockTest, SecondsSinceEpochAndZeroBefore) {
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{seconds(1'700'000'000)}),
            1'700'000'000u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{seconds(-5)}), 0u);
  EXPECT_GT(unix_seconds_now(), 1'700'000'000u);
}

}  // namespace
}  // namespace core
