/*
 * Pins the wire format of bridge values from both sides: chosen C++ values must encode to literal
 * bytes, and literal bytes must decode to the same values. Two helpers run the codec through
 * BridgeKind, so the kind table is tested along with the reader and writer. The malformed cases
 * call BridgeReader directly and compare whole panic texts, so a changed message fails here too.
 * Each buffer is declared before its reader, because the reader keeps a reference to it.
 */
#include "core/bridge/bridge_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/bridge/bridge_kinds.h"
#include "core/bridge/test_operations.h"

namespace core::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::argument_buffer;

Bytes written(const BridgeWriter& w) {
  return Bytes(w.data(), w.data() + w.size());
}

// K has to be named at the call: BridgeValue<K> is a nested type, from which the compiler cannot
// deduce K.
template <class K>
Bytes encode(const BridgeValue<K>& v) {
  BridgeWriter w;
  BridgeKind<K>::put(w, v);
  return written(w);
}

template <class K>
BridgeValue<K> decode(const Bytes& bytes) {
  ArgumentBuffer buffer = argument_buffer(bytes);
  BridgeReader r(buffer);
  auto v = BridgeKind<K>::get(r);
  // Makes the round trip strict: a kind that left even one byte unread would throw here instead of
  // returning its value.
  r.finish();
  return v;
}

TEST(BridgeCodecTest, ValuesHaveTheirFixedBytes) {
  using namespace kinds;
  EXPECT_EQ(encode<Text>(""), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(encode<List<Text>>({}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(encode<Optional<U16>>(std::nullopt), (Bytes{0x00}));
  // 48291 is 0xBCA3, so after the presence byte the low byte A3 comes first, then BC.
  EXPECT_EQ(encode<Optional<U16>>(48291), (Bytes{0x01, 0xA3, 0xBC}));
  // A present but empty text takes five bytes, the flag and a zero length, and so stays distinct
  // from an absent one, which is a single 00.
  EXPECT_EQ(encode<Optional<Text>>(std::string()), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(encode<F32>(1.0f), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(encode<U64>(300), (Bytes{0x2C, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode<Bool>(true), (Bytes{1}));
  EXPECT_EQ(encode<List<Text>>({"ab", "c"}),
            (Bytes{2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}));
  // One tag byte, four length bytes and the two letters make 7.
  EXPECT_EQ(text_reply(TAG_ERROR, "no").size(), 7u);
}

TEST(BridgeCodecTest, ReadsBackWhatTheAppWrites) {
  using namespace kinds;
  EXPECT_EQ(decode<Optional<U16>>({0x01, 0xA3, 0xBC}), 48291);
  EXPECT_EQ(decode<Optional<U16>>({0x00}), std::nullopt);
  EXPECT_EQ(decode<Optional<Text>>({1, 0, 0, 0, 0}), std::string());
  EXPECT_EQ(decode<F32>({0x00, 0x00, 0x80, 0x3F}), 1.0f);
  EXPECT_EQ(decode<U64>({0x2C, 0x01, 0, 0, 0, 0, 0, 0}), 300u);
  EXPECT_EQ(decode<U32>({0x78, 0x56, 0x34, 0x12}), 0x12345678u);
  // Any non-zero byte is true or present.
  EXPECT_TRUE(decode<Bool>({2}));
  EXPECT_EQ(decode<Optional<U8>>({0xFF, 7}), 7);
  // A NaN compares unequal to itself, so this case cannot use EXPECT_EQ as the others do.
  EXPECT_TRUE(std::isnan(decode<F32>({0x00, 0x00, 0xC0, 0x7F})));
  // Valid UTF-8 passes byte for byte.
  const std::string text = "caf\xc3\xa9 \xf0\x9f\x93\xb7";
  // The length prefix is built by hand with its upper three bytes zero, which holds for texts
  // under 256 bytes; this one has 10.
  Bytes bytes = {static_cast<std::uint8_t>(text.size()), 0, 0, 0};
  bytes.insert(bytes.end(), text.begin(), text.end());
  EXPECT_EQ(decode<Text>(bytes), text);
  EXPECT_EQ(decode<List<Text>>(
                {2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 'c'}),
            (std::vector<std::string>{"ab", "c"}));
}

struct BadCase {
  const char* name;
  Bytes bytes;
  std::size_t spare;  // capacity behind the data length
  std::string text;   // the panic text
};

// Reads one text; every case must panic with its text.
TEST(BridgeCodecTest, MalformedArgumentsPanicWithTheirText) {
  // The first number in a text is the position the read would have reached, prefix included: a
  // length of 5 after the 4 prefix bytes gives 9. The huge length gives 4 + 2147483647 =
  // 2147483651, which no longer fits in 32 signed bits. In the stray byte case the text itself
  // decodes, and finish() panics at position 5 of 6.
  const BadCase cases[] = {
      {"short length", {3, 0}, 0, "bridge arguments: 4 bytes read of 2"},
      {"text past the end", {5, 0, 0, 0, 'a'}, 0,
       "bridge arguments: 9 bytes read of 5"},
      // The bytes behind the data length are never read.
      {"text into the spare capacity", {2, 0, 0, 0, 'a'}, 8,
       "bridge arguments: 6 bytes read of 5"},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF}, 0,
       "bridge arguments: negative length -1"},
      {"huge length", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, 0,
       "bridge arguments: 2147483651 bytes read of 8"},
      {"bad UTF-8", {2, 0, 0, 0, 0xC3, 0x28}, 0,
       "bridge arguments: text is not valid UTF-8"},
      {"surrogate", {3, 0, 0, 0, 0xED, 0xA0, 0x80}, 0,
       "bridge arguments: text is not valid UTF-8"},
      {"one stray byte", {1, 0, 0, 0, 'a', 'b'}, 0,
       "bridge arguments: 5 bytes read of 6"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArgumentBuffer buffer = argument_buffer(c.bytes, c.spare);
    try {
      BridgeReader r(buffer);
      (void)r.get_text();
      r.finish();
      // Reached when neither the read nor finish() threw; without it a case that decodes would
      // pass unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const BridgePanic& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

// A count is checked against the bytes left before anything is reserved.
TEST(BridgeCodecTest, CountsBeyondTheBytesLeftAreRefused) {
  // The count is 16 and four bytes follow it, while 16 items of 4 bytes would need 64.
  ArgumentBuffer buffer = argument_buffer({0x10, 0, 0, 0, 0, 0, 0, 0});
  BridgeReader r(buffer);
  // 16 items of at least 4 bytes cannot fit in 4 bytes.
  EXPECT_THROW((void)r.get_count(4), BridgePanic);
  // One item of 4 bytes fills the remaining 4 exactly, so the limit is inclusive.
  ArgumentBuffer fits = argument_buffer({1, 0, 0, 0, 0, 0, 0, 0});
  BridgeReader r2(fits);
  EXPECT_EQ(r2.get_count(4), 1u);
}

TEST(BridgeCodecTest, BuffersThatMustNotBeReadPanicBeforeReading) {
  struct Case {
    const char* name;
    bool null_address;
    std::int32_t size;
    std::int32_t data_length;
    bool valid;
  };
  const Case cases[] = {
      {"negative size", false, -1, 0, false},
      {"negative data length", false, 4, -1, false},
      {"data length above the size", false, 4, 8, false},
      {"null with a size", true, 4, 0, false},
      {"null with a data length", true, 0, 4, false},
      {"null and empty", true, 0, 0, true},
      {"spare capacity", false, 16, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Allocates 16 bytes whatever size the case claims, which covers the largest claimed size.
    // ArgumentBuffer takes ownership and frees the block at the end of each round.
    auto* p = c.null_address ? nullptr
                             : static_cast<std::uint8_t*>(std::calloc(16, 1));
    ArgumentBuffer buffer(p, c.size, c.data_length);
    EXPECT_EQ(!buffer.check().has_value(), c.valid);
    if (c.valid) {
      // Braces are needed: as a statement, BridgeReader(buffer) would declare a new variable named
      // buffer.
      EXPECT_NO_THROW(BridgeReader{buffer});
    } else {
      EXPECT_THROW(BridgeReader{buffer}, BridgePanic);
    }
  }
}

TEST(BridgeCodecTest, TakeTrimsAndHandsOverTheBytes) {
  BridgeWriter w;
  for (int i = 0; i < 100; ++i) w.put_u32(i);
  auto taken = w.take();
  ASSERT_EQ(taken.length, 400);
  // Byte 4 is the low byte of the second value, 1.
  EXPECT_EQ(taken.bytes[4], 1);
  // After take() the writer no longer owns the bytes, so the test has to free them itself.
  EXPECT_EQ(w.size(), 0u);
  release_reply(taken.bytes, taken.length);
}

}  // namespace
}  // namespace core::bridge
