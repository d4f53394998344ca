// Reading vx-camera-host's Y4M stream back as NV12 frames, for the
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace vx_test {

// The next frame of the Y4M stream on `host`'s output, back in NV12; empty
// when none came.
inline std::vector<std::uint8_t> NextY4mFrame(ChildProcess& host, std::uint32_t w,
                                              std::uint32_t h) {
  using namespace std::chrono_literals;
  std::vector<std::uint8_t> out;
  auto tag = host.ReadLine(5s);
  EXPECT_EQ(tag, "FRAME");
  if (tag != "FRAME") return out;
  const std::size_t luma = std::size_t{w} * h, quarter = luma / 4;
  std::vector<std::uint8_t> planes(luma + 2 * quarter);
  if (!host.ReadExact(planes.data(), planes.size(), 5s)) {
    ADD_FAILURE() << "the host's stream ended";
    return out;
  }
  out.resize(planes.size());
  std::memcpy(out.data(), planes.data(), luma);
  for (std::size_t i = 0; i < quarter; ++i) {
    out[luma + 2 * i] = planes[luma + i];
    out[luma + 2 * i + 1] = planes[luma + quarter + i];
  }
  return out;
}

}  // namespace vx_test
