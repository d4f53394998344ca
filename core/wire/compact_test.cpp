/*
 * Checks the compact byte encoding from both sides: CompactWriter output is compared with exact
 * bytes, and CompactReader is run on well-formed, padded, cut and out-of-range input. A reader
 * walks forward through its input, so the order of the get calls in a test is part of what is
 * tested. Failures come back as WireError values and are compared by their text. Several tests
 * feed the writer's bytes straight into a reader to close the loop.
 */
#include "core/wire/compact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace core::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the error kind here so that callers only compare the text. A wrong kind is recorded as a
// failure, but the test carries on.
std::string kind_of(const WireError& e) {
  EXPECT_EQ(e.kind, WireError::Kind::Serialization);
  return e.text;
}

TEST(CompactWriterTest, VarintsAreShortestLowestGroupFirst) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Each byte holds seven bits, with 0x80 set while more follow. 300 is 2 * 128 + 44, so it
  // becomes 0x2C | 0x80 = 0xAC, then 0x02.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xFF, 0xFF, 0x03}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CompactWriter w;
    w.put_u64(c.value);
    EXPECT_EQ(w.take(), c.bytes);
    CompactReader r(c.bytes);
    EXPECT_EQ(r.get_u64().value(), c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(CompactReaderTest, VarintLimitsPerWidth) {
  struct Case {
    const char* name;
    int width;  // 16, 32 or 64
    Bytes bytes;
    std::uint64_t value;      // when ok
    const char* error;        // nullptr when ok
  };
  // The last permitted byte may only hold the bits still free. For u16, two bytes supply 14 bits
  // and leave 2, so a third byte of 3 fits and 4 would mean 65536. The fifth byte of a u32 stops
  // at 15 and the tenth of a u64 at 1. Padding with zero groups is accepted up to that byte count.
  const Case cases[] = {
      {"u16 max", 16, {0xFF, 0xFF, 0x03}, 65535, nullptr},
      {"u16 third byte 4", 16, {0xFF, 0xFF, 0x04}, 0, "bad varint"},
      {"u16 four bytes", 16, {0x80, 0x80, 0x80, 0x00}, 0, "bad varint"},
      {"u16 padded zero", 16, {0x80, 0x80, 0x00}, 0, nullptr},
      {"u16 padded one", 16, {0x81, 0x00}, 1, nullptr},
      {"u16 cut", 16, {0xFF}, 0, "unexpected end"},
      {"u32 max", 32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFull, nullptr},
      {"u32 fifth 16", 32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 0, "bad varint"},
      {"u32 six bytes", 32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, "bad varint"},
      {"u64 max", 64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       std::numeric_limits<std::uint64_t>::max(), nullptr},
      {"u64 tenth 2", 64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       0, "bad varint"},
      {"u64 eleven bytes", 64,
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0,
       "bad varint"},
      {"empty", 64, {}, 0, "unexpected end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactReader r(c.bytes);
    // Holds an error until the branch for the row's width replaces it. Narrow results are widened
    // so that one comparison serves all three widths.
    Expected<std::uint64_t, WireError> got = unexpected(WireError::serialization(""));
    if (c.width == 16) got = r.get_u16().map([](auto v) { return std::uint64_t{v}; });
    if (c.width == 32) got = r.get_u32().map([](auto v) { return std::uint64_t{v}; });
    if (c.width == 64) got = r.get_u64();
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(kind_of(got.error()), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.value);
    }
  }
}

TEST(CompactReaderTest, BoolAndOptionBytes) {
  const Bytes in = {0, 1, 2};
  CompactReader r(in);
  EXPECT_FALSE(r.get_bool().value());
  EXPECT_TRUE(r.get_bool().value());
  EXPECT_EQ(kind_of(r.get_bool().error()), "bad bool");
  // A second reader starts again at the first byte, because the flag reads must see the same 0, 1,
  // 2.
  CompactReader o(in);
  EXPECT_FALSE(o.get_option_flag().value());
  EXPECT_TRUE(o.get_option_flag().value());
  EXPECT_EQ(kind_of(o.get_option_flag().error()), "bad option");
}

TEST(CompactTest, F32IsLittleEndianAndExact) {
  CompactWriter w;
  w.put_f32(1.0f);
  w.put_f32(-0.0f);
  // The smallest denormal has the bit pattern 1, so flushing it to zero would change the bytes.
  w.put_f32(std::numeric_limits<float>::denorm_min());
  const Bytes bytes = w.take();
  EXPECT_EQ(bytes, (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x80, 0x01,
                          0x00, 0x00, 0x00}));
  CompactReader r(bytes);
  EXPECT_EQ(r.get_f32().value(), 1.0f);
  // -0.0f compares equal to 0.0f, so only the sign bit shows that it survived.
  EXPECT_TRUE(std::signbit(r.get_f32().value()));
  EXPECT_EQ(r.get_f32().value(), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(kind_of(r.get_f32().error()), "unexpected end");
  const Bytes three = {1, 2, 3};
  CompactReader s(three);
  EXPECT_EQ(kind_of(s.get_f32().error()), "unexpected end");
}

TEST(CompactTest, StringsCarryTheirByteLength) {
  CompactWriter w;
  w.put_string(std::string(128, 'a'));
  const Bytes bytes = w.take();
  // 128 no longer fits in seven bits, so the length takes two bytes: 2 + 128 = 130.
  ASSERT_EQ(bytes.size(), 130u);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[1], 0x01);
  CompactReader r(bytes);
  EXPECT_EQ(r.get_string().value(), std::string(128, 'a'));

  CompactWriter u;
  // The accented letter is one character but two bytes, so the length is 3 and not 2.
  u.put_string("h\xC3\xA9");
  EXPECT_EQ(u.take(), (Bytes{3, 'h', 0xC3, 0xA9}));
}

TEST(CompactReaderTest, MalformedStrings) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // ED A0 80 would decode to the surrogate U+D800, and C0 80 spells U+0000 in two bytes where one
  // is enough. Both are ill-formed UTF-8.
  const Case cases[] = {
      {"length beyond input", {5, 'a', 'b'}, "unexpected end"},
      // A huge declared length must fail before anything is allocated.
      {"length 2^63", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "unexpected end"},
      {"bad length varint",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "bad varint"},
      {"lone continuation byte", {1, 0x80}, "bad UTF-8"},
      {"surrogate", {3, 0xED, 0xA0, 0x80}, "bad UTF-8"},
      {"overlong", {2, 0xC0, 0x80}, "bad UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactReader r(c.bytes);
    auto s = r.get_string();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(kind_of(s.error()), c.error);
  }
}

TEST(CompactReaderTest, LengthsAreBoundedByTheBytesLeft) {
  // A length equal to the bytes left is the largest accepted: 3 passes with three bytes behind it,
  // 4 does not.
  const Bytes in = {3, 7, 8, 9};
  CompactReader r(in);
  EXPECT_EQ(r.get_len().value(), 3u);
  EXPECT_EQ(r.remaining(), 3u);
  const Bytes too_many = {4, 7, 8, 9};
  CompactReader t(too_many);
  EXPECT_EQ(kind_of(t.get_len().error()), "unexpected end");
}

TEST(CompactReaderTest, BytesAreBorrowedAndBounded) {
  const Bytes in = {1, 2, 3};
  CompactReader r(in);
  auto two = r.get_bytes(2).value();
  // Equal pointers prove that the result is a view into the input, so the input must outlive it.
  EXPECT_EQ(two.data(), in.data());
  EXPECT_EQ(two.size(), 2u);
  EXPECT_EQ(kind_of(r.get_bytes(2).error()), "unexpected end");
  // Asking for zero bytes succeeds even after the failed request.
  EXPECT_EQ(r.get_bytes(0).value().size(), 0u);
}

TEST(CompactWriterTest, TakeLeavesTheWriterEmpty) {
  CompactWriter w;
  w.put_u8(9);
  w.put_bool(true);
  EXPECT_EQ(w.take(), (Bytes{9, 1}));
  EXPECT_EQ(w.size(), 0u);
  // The same writer can be used again, and the earlier 9 and 1 do not reappear.
  w.put_u8(1);
  EXPECT_EQ(w.take(), (Bytes{1}));
}

}  // namespace
}  // namespace core::wire
