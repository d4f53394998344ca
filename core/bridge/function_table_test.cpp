#include "core/bridge/function_table.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "core/bridge/call_handler.h"
#include "core/bridge/test_operations.h"

namespace core::bridge {
namespace {

using testing::argument_buffer;
using testing::reply_text;
using testing::spy;
using testing::spy_operations;
using testing::take_reply;

// The digest of function_table.def as released with the content hash
// below. A change of the table fails here until both are changed on
// purpose, on both halves of the bridge.
constexpr std::uint64_t TABLE_DIGEST = 0x417a4293d7a7d294ull;
constexpr std::int32_t TABLE_CONTENT_HASH = -1991446739;

std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

TEST(FunctionTableTest, TableFileMatchesTheContentHash) {
  std::ifstream in(VX_FUNCTION_TABLE_PATH, std::ios::binary);
  ASSERT_TRUE(in) << VX_FUNCTION_TABLE_PATH;
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(fnv1a64(text), TABLE_DIGEST)
      << std::hex << "digest 0x" << fnv1a64(text)
      << ": the table changed; give BRIDGE_CONTENT_HASH a new value on both "
         "halves and record both here";
  EXPECT_EQ(BRIDGE_CONTENT_HASH, TABLE_CONTENT_HASH);
  EXPECT_EQ(static_cast<std::uint32_t>(BRIDGE_CONTENT_HASH), 0x894CEF2Du);
}

// Which ids each dispatcher knows, found by calling every id with an empty
// buffer over the spy table.
TEST(FunctionTableTest, EachDispatcherKnowsOnlyItsOwnIds) {
  const std::set<std::int32_t> want_async = {3, 4, 5, 7, 8, 24, 30, 31};
  const std::set<std::int32_t> want_sync = {6,  9,  10, 11, 12, 13, 14,
                                            15, 16, 17, 18, 20, 21, 22,
                                            23, 25, 26, 29, 32, 33};
  std::set<std::int32_t> sync, async;
  for (std::int32_t id = -2; id <= 40; ++id) {
    for (BridgeMode mode : {BridgeMode::Sync, BridgeMode::Async}) {
      ArgumentBuffer empty = argument_buffer({});
      try {
        (void)prepare_call(spy_operations(), id, mode, empty);
        (mode == BridgeMode::Sync ? sync : async).insert(id);
      } catch (const BridgePanic& e) {
        const std::string text = e.what();
        if (text != fmt::format("unknown bridge function id {}", id))
          (mode == BridgeMode::Sync ? sync : async).insert(id);
      }
    }
  }
  EXPECT_EQ(sync, want_sync);
  EXPECT_EQ(async, want_async);
  EXPECT_EQ(function_name(33), "update_studio_fx");
  EXPECT_EQ(function_name(19), "");
}

}  // namespace
}  // namespace core::bridge
