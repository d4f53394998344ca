// vx-phone's push failure lines: named, and a run of one failure said once.
#include "tools/vx-phone/push_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/exports/vx_ffi.h"

namespace vx_phone {
namespace {

// The last check takes a value with no name of its own, which must reach the default branch and
// keep its number.
TEST(PushReport, FailuresAreNamedInWords) {
  EXPECT_EQ(push_result_text(VX_PUSH_SEND_FAILED),
            "VX_PUSH_SEND_FAILED (sending one of the datagrams failed)");
  EXPECT_EQ(push_result_text(VX_PUSH_UNKNOWN_CODEC),
            "VX_PUSH_UNKNOWN_CODEC (a codec the desktop does not take)");
  EXPECT_EQ(push_result_text(-9), "unknown result -9");
}

// Feeds each case's results in order to report and compares the whole list of lines, so a missing
// line fails the test just as a repeated one does.
TEST(PushReport, ARunOfOneFailureIsReportedOnce) {
  const struct {
    const char* name;
    std::vector<std::int32_t> results;
    std::vector<std::string> lines;
  } cases[] = {
      {"a lost desktop fails every push",
       {VX_PUSH_SENT, VX_PUSH_SEND_FAILED, VX_PUSH_SEND_FAILED, VX_PUSH_SEND_FAILED},
       {"video push failed: VX_PUSH_SEND_FAILED (sending one of the datagrams failed)"}},
      {"a frame that goes out ends the run",
       {VX_PUSH_SEND_FAILED, VX_PUSH_SENT, VX_PUSH_SEND_FAILED},
       {"video push failed: VX_PUSH_SEND_FAILED (sending one of the datagrams failed)",
        "video push failed: VX_PUSH_SEND_FAILED (sending one of the datagrams failed)"}},
      {"a pause is no success and no failure",
       {VX_PUSH_SEND_FAILED, VX_PUSH_NOT_SENT, VX_PUSH_SEND_FAILED},
       {"video push failed: VX_PUSH_SEND_FAILED (sending one of the datagrams failed)"}},
      {"another failure is reported",
       {VX_PUSH_SEND_FAILED, VX_PUSH_PACKETIZE_FAILED},
       {"video push failed: VX_PUSH_SEND_FAILED (sending one of the datagrams failed)",
        "video push failed: VX_PUSH_PACKETIZE_FAILED (the frame could not be cut into "
        "datagrams)"}},
  };
  for (const auto& c : cases) {
    // New for each case, because a remembered failure would swallow the next case's first line:
    // the first case ends on VX_PUSH_SEND_FAILED and the second begins with it.
    PushFailures failures("video");
    std::vector<std::string> lines;
    // A result that prints nothing comes back as nullopt and adds no entry, so lines can be
    // shorter than results.
    for (std::int32_t r : c.results)
      if (auto l = failures.report(r)) lines.push_back(*l);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace vx_phone
