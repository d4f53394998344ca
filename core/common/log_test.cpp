/*
 * Sends events before, during and after the time a sink is installed, and checks that just the
 * middle one arrives, with its fields intact.
 */
#include "core/common/log.h"

#include <gtest/gtest.h>

namespace core::log {
namespace {

TEST(LogTest, DropsWithoutSinkAndDeliversFieldsWithOne) {
  EXPECT_FALSE(enabled());
  info("vx_ffi::api", "dropped");
  std::vector<Event> seen;
  set_sink([&](const Event& e) { seen.push_back(e); });
  info("vx_ffi::api", "peer capabilities", {{"proto_major", "1"}});
  // The sink refers to the local vector, so it must be removed before the test returns.
  set_sink(nullptr);
  info("vx_ffi::api", "dropped again");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].level, Level::Info);
  EXPECT_EQ(seen[0].target, "vx_ffi::api");
  ASSERT_EQ(seen[0].fields.size(), 1u);
  EXPECT_EQ(seen[0].fields[0].name, "proto_major");
  EXPECT_EQ(seen[0].fields[0].value, "1");
}

}  // namespace
}  // namespace core::log
