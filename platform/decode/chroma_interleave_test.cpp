#include "platform/decode/chroma_interleave.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::decode {
namespace {

// Every level against the scalar loop, for lengths around each vector
// width and rows that start off any alignment.
TEST(InterleaveChroma, EveryLevelWritesTheScalarBytes) {
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 320, 960};
  for (core::SimdLevel level : core::available_simd_levels()) {
    for (std::size_t pairs : lengths) {
      for (std::size_t offset : {0u, 1u, 7u}) {
        std::vector<std::uint8_t> u(pairs + offset), v(pairs + offset);
        for (std::size_t k = 0; k < u.size(); ++k) {
          u[k] = static_cast<std::uint8_t>(k * 7 + 3);
          v[k] = static_cast<std::uint8_t>(255 - k * 5);
        }
        // One byte past the row on each side shows an overrun.
        std::vector<std::uint8_t> want(2 * pairs + 2, 0xAB), got = want;
        InterleaveChroma(core::SimdLevel::Scalar, u.data() + offset, v.data() + offset,
                         want.data() + 1, pairs);
        InterleaveChroma(level, u.data() + offset, v.data() + offset, got.data() + 1, pairs);
        ASSERT_EQ(got, want) << core::to_text(level) << " pairs " << pairs << " offset "
                             << offset;
        if (pairs > 0) {
          EXPECT_EQ(want[1], u[offset]);
          EXPECT_EQ(want[2 * pairs], v[offset + pairs - 1]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::decode
