/*
 * Checks how frames are cut into datagrams by reading the results back: the tests build a frame,
 * pass it to fragment_frame, and parse each datagram to compare its header fields and shard bytes
 * with hand-computed values. The parity count is tested on its own first, because the expected
 * shard totals of the later tests depend on it. One test also feeds its datagrams to a
 * FrameReassembler, so sender and receiver are held to the same prefix and padding layout. The
 * last tests cover size limits and refusals.
 */
#include "core/wire/fragmenter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string_view>
#include <vector>

#include "core/wire/frame_reassembler.h"
#include "core/wire/media_header.h"

namespace core::wire {
namespace {

constexpr std::uint8_t H264 = 1;
// Written as a literal so the tests pin the bit on the wire and would notice a change to the
// shared constant.
constexpr std::uint8_t LAST = 0x08;

// The i >> 8 term breaks the 256-byte period that i * 7 alone would have. Bytes one shard (1,120)
// apart therefore differ, and swapped or repeated shards show up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return v;
}

// On failure this records the error text and returns an empty list, so a caller's ASSERT on the
// datagram count stops the test before any indexing.
std::vector<Datagram> cut(const std::vector<std::uint8_t>& frame, float ratio,
                          std::uint8_t flags = 0) {
  auto r = fragment_frame(false, 0, 42, H264, flags, 1234, frame, ratio);
  EXPECT_TRUE(r.has_value()) << (r ? "" : to_text(r.error()));
  return r ? std::move(*r) : std::vector<Datagram>{};
}

ParsedMedia parse(const Datagram& d) {
  auto p = parse_media_header(*d);
  EXPECT_TRUE(p.has_value());
  return *p;
}

TEST(FecParityCountTest, FollowsTheRatioWithinTheRoomLeft) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::uint8_t data;
    float ratio;
    std::uint8_t parity;
  };
  // Clamping example: 200 x 0.5 asks for 100, but only 255 - 200 = 55 slots remain. The largest
  // float times 200 overflows to infinity and meets the same clamp.
  const Case cases[] = {
      // Single precision: 0.1f x 10 is exactly 1 (in doubles it would be
      // slightly above 1 and round up to 2).
      {10, 0.1f, 1},         {10, 0.01f, 1},
      {200, 0.5f, 55},       {0, 0.5f, 0},
      {5, 0.0f, 0},          {5, -0.5f, 0},
      {3, 0.5f, 2},          {1, 1e-45f, 1},  // never below 1
      {254, 0.1f, 1},                         // one slot left
      {255, 0.5f, 0},                         // no slot left
      {5, inf, 250},         {1, inf, 254},
      {5, -inf, 0},          {200, std::numeric_limits<float>::max(), 55},
      {5, std::nanf(""), 0},
  };
  for (const Case& c : cases) {
    // Braced to int because a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int{c.data} << " x " << c.ratio);
    EXPECT_EQ(fec_parity_count(c.data, c.ratio), c.parity);
  }
}

TEST(FragmentFrameTest, CutsAtTheShardSizeAndMarksTheLastDatagram) {
  struct Case {
    std::string_view name;
    std::size_t frame_len;
    std::vector<std::size_t> payloads;
  };
  const Case cases[] = {
      {"one byte", 1, {1}},
      {"exactly one shard", 1120, {1120}},
      {"one byte over", 1121, {1120, 1}},
      {"three shards", 3000, {1120, 1120, 760}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto frame = pattern(c.frame_len);
    const auto dgs = cut(frame, 0.0f);
    ASSERT_EQ(dgs.size(), c.payloads.size());
    std::vector<std::uint8_t> joined;
    // Without parity there is no prefix or padding, so the last payload keeps its true length
    // (3000 - 2 x 1120 = 760) and the payloads join to the exact frame.
    for (std::size_t i = 0; i < dgs.size(); ++i) {
      const auto p = parse(dgs[i]);
      EXPECT_EQ(p.payload.size(), c.payloads[i]);
      EXPECT_EQ(p.header.data, dgs.size());
      EXPECT_EQ(p.header.parity, 0);
      EXPECT_EQ(p.header.frag_idx, i);
      EXPECT_FALSE(p.header.is_fec);
      EXPECT_EQ((p.header.flags & LAST) != 0, i + 1 == dgs.size());
      joined.insert(joined.end(), p.payload.begin(), p.payload.end());
    }
    EXPECT_EQ(joined, frame);
  }
}

TEST(FragmentFrameTest, PrefixesAndPadsFramesWithParity) {
  const auto frame = pattern(3000);
  const auto dgs = cut(frame, 0.5f);
  ASSERT_EQ(dgs.size(), 5u);  // 3,004 bytes: 3 data shards, 2 parity

  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < dgs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto p = parse(dgs[i]);
    EXPECT_EQ(dgs[i]->size(), MEDIA_HEADER_LEN + 1120);
    EXPECT_EQ(p.header.data, 3);
    EXPECT_EQ(p.header.parity, 2);
    EXPECT_EQ(p.header.is_fec, i >= 3);
    // Parity shards restart their index at 0: datagrams 3 and 4 carry 0 and 1, and is_fec tells
    // them from data shards 0 and 1.
    EXPECT_EQ(p.header.frag_idx, i >= 3 ? i - 3 : i);
    EXPECT_EQ((p.header.flags & LAST) != 0, i == 4);
    if (i < 3) joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  }
  const std::vector<std::uint8_t> prefix(joined.begin(), joined.begin() + 4);
  // 0x0BB8 is 3000, the frame length without the prefix itself.
  EXPECT_EQ(prefix, (std::vector<std::uint8_t>{0x00, 0x00, 0x0B, 0xB8}));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), joined.begin() + 4));
  // 764 bytes of the third piece, then zeros up to 1,120.
  EXPECT_TRUE(std::all_of(joined.begin() + 3004, joined.end(),
                          [](std::uint8_t b) { return b == 0; }));

  FrameReassembler r;
  std::optional<ReassembledFrame> out;
  // The third datagram completes the frame; the two parity datagrams after it are stale and yield
  // neither frame nor error, so the result is kept when it appears.
  for (const auto& d : dgs) {
    auto o = r.reassemble_datagram(*d);
    ASSERT_FALSE(o.error);
    if (o.frame) out = std::move(o.frame);
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, frame);
}

TEST(FragmentFrameTest, CopiesTheCallersFieldsIntoEveryHeader) {
  const auto frame = pattern(2500);
  // The timestamp needs more than 32 bits, so a truncated copy would read back as 5.
  auto r =
      fragment_frame(true, 1, 65535, 17, 0xFF, (1ull << 32) + 5, frame, 0.3f);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);  // 3 data shards, ceil(0.9) = 1 parity
  for (const auto& d : *r) {
    const auto h = parse(d).header;
    EXPECT_EQ(h.version, 1);
    EXPECT_TRUE(h.is_audio);
    EXPECT_EQ(h.stream_id, 1);
    EXPECT_EQ(h.frame_seq, 65535);
    EXPECT_EQ(h.codec, 17);
    EXPECT_EQ(h.timestamp_us, (1ull << 32) + 5);
    // Only bits 0-2 of the caller's flags travel; bit 3 is ours.
    EXPECT_EQ(h.flags & 0x07, 0x07);
  }
}

TEST(FragmentFrameTest, RefusesFramesTheReceiverCannotRebuild) {
  struct Case {
    std::string_view name;
    std::size_t frame_len;
    float ratio;
    std::size_t datagrams;  // 0: FrameTooLarge
  };
  // The limits follow from 255 x 1120 = 285600 and, with one slot kept for parity and 4 bytes for
  // the prefix, 254 x 1120 - 4 = 284476.
  const Case cases[] = {
      {"255 shards without parity", 285600, 0.0f, 255},
      {"one byte more", 285601, 0.0f, 0},
      {"largest frame with parity", 284476, 0.01f, 255},
      // The prefix pushes it to 255 pieces, leaving no room for parity.
      {"prefix needs 255 shards", 284477, 0.01f, 0},
      {"255 shards of frame with parity", 285600, 0.5f, 0},
      {"NaN ratio sends without parity", 285600, std::nanf(""), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> frame(c.frame_len, 0xA5);
    auto r = fragment_frame(false, 0, 1, H264, 0, 0, frame, c.ratio);
    if (c.datagrams == 0) {
      ASSERT_FALSE(r);
      // The error reports the caller's frame length, without the prefix bytes.
      EXPECT_EQ(r.error(), TransportError::frame_too_large(c.frame_len));
    } else {
      ASSERT_TRUE(r) << to_text(r.error());
      EXPECT_EQ(r->size(), c.datagrams);
    }
  }
}

TEST(FragmentFrameTest, RefusesAnEmptyFrame) {
  // With parity the prefix alone would give 4 bytes to cut, so emptiness has to be judged on the
  // frame itself.
  for (float ratio : {0.0f, 0.5f}) {
    auto r = fragment_frame(false, 0, 1, H264, 0, 0, {}, ratio);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              TransportError::protocol(WireError::buffer_too_short(1, 0)));
  }
}

TEST(FragmentFrameTest, RefusesAFrameTooLongForItsLengthPrefix) {
  // 2^32 bytes of address space, never touched: the length check must come
  // before any byte is read.
  const std::size_t len = std::size_t{1} << 32;
  // PROT_NONE makes any read of the range fault, which turns an early access into a crash.
  void* p = mmap(nullptr, len, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::span<const std::uint8_t> frame(static_cast<std::uint8_t*>(p), len);
  // Ratio 0 is refused by the shard count, 0.5 by the 32-bit length check; cast to 32 bits, this
  // length would become 0.
  for (float ratio : {0.0f, 0.5f}) {
    auto r = fragment_frame(false, 0, 1, H264, 0, 0, frame, ratio);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::frame_too_large(len));
  }
  munmap(p, len);
}

}  // namespace
}  // namespace core::wire
