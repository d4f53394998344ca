/*
 * Checks the codec by round trips, by hand-written bytes with the error each must give, and by
 * counting memory. The global operator new is replaced for the whole test program but adds to a
 * thread-local total only while a flag is set, so one test can measure a single decode. Literal
 * bytes pin the wire format itself, which a round trip alone would not, since encoder and decoder
 * could drift together.
 */
#include "platform/embedding/method_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace platform::embedding {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes asked of operator new on this thread while `counting` is set.
thread_local bool counting = false;
// Sums the sizes asked for and is not lowered by delete, so it measures total demand and not peak
// use.
thread_local std::size_t requested = 0;

}  // namespace
}  // namespace platform::embedding

// Not inlined: GCC 12 would then pair a `new` with the free() inside delete
// and warn (mismatched-new-delete) at -O2 and above.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (platform::embedding::counting) platform::embedding::requested += n;
  // malloc(0) may return null, but operator new must give a non-null pointer even for zero bytes,
  // hence the 1.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace platform::embedding {
namespace {

TEST(MethodCodec, ValuesSurviveARoundTrip) {
  EncodableMap nested{{EncodableValue("k"), EncodableValue(EncodableList{1, std::int64_t{2}})},
                      {EncodableValue(7), EncodableValue()}};
  const std::vector<EncodableValue> cases = {
      EncodableValue(),
      EncodableValue(true),
      EncodableValue(false),
      EncodableValue(std::numeric_limits<std::int32_t>::min()),
      EncodableValue(std::numeric_limits<std::int64_t>::max()),
      EncodableValue(-0.5),
      EncodableValue(std::numeric_limits<double>::infinity()),
      EncodableValue(""),
      EncodableValue("Vantorelix Camera — ステージ"),
      EncodableValue(std::string(300, 'x')),  // a size past one LEB128 byte
      EncodableValue(EncodableList{}),
      EncodableValue(EncodableList{EncodableValue("a"), EncodableValue(nested)}),
      EncodableValue(nested),
  };
  for (const auto& v : cases) {
    auto bytes = encode_value(v);
    auto back = decode_value(bytes);
    ASSERT_TRUE(back.has_value()) << to_text(back.error());
    EXPECT_EQ(*back, v);
  }
}

TEST(MethodCodec, NanKeepsItsBits) {
  const double nan = std::nan("1");
  auto back = decode_value(encode_value(EncodableValue(nan)));
  ASSERT_TRUE(back.has_value());
  const double* d = back->get_if<double>();
  ASSERT_NE(d, nullptr);
  // NaN never equals itself, so the bits are compared; a decoder that made a fresh NaN could lose
  // the payload asked for by the argument above.
  EXPECT_EQ(std::memcmp(d, &nan, sizeof nan), 0);
}

TEST(MethodCodec, Int32AndInt64StayApart) {
  auto small = decode_value(encode_value(EncodableValue(std::int64_t{5})));
  ASSERT_TRUE(small.has_value());
  EXPECT_NE(small->get_if<std::int64_t>(), nullptr);
  EXPECT_EQ(small->get_if<std::int32_t>(), nullptr);
}

TEST(MethodCodec, MalformedInputIsRefused) {
  Bytes too_deep;
  // Writes kMaxNesting + 1 one-item lists, 65 in all, so the innermost opens at depth 64, where
  // the decoder refuses it before reading its size.
  for (int i = 0; i <= kMaxNesting; ++i) too_deep.insert(too_deep.end(), {7, 1});
  too_deep.push_back(0);
  // The size cases sit on both sides of the limit. Four 0xFF bytes and 0x07 make 2^31 - 1, which
  // fails only because a single byte is left, while 0x08 as the last byte makes 2^31, out of range
  // by itself. The endless size fails at its sixth byte.
  const struct {
    const char* name;
    Bytes bytes;
    CodecError error;
  } cases[] = {
      {"empty", {}, CodecError::Truncated},
      {"int32 cut short", {3, 1, 2}, CodecError::Truncated},
      {"unknown tag", {9}, CodecError::UnknownTag},
      {"string longer than the bytes", {6, 5, 'a'}, CodecError::BadSize},
      // 2^31 - 1 items claimed by a 7-byte list: refused before anything is reserved.
      {"huge list count", {7, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0}, CodecError::BadSize},
      {"size past 2^31 - 1", {7, 0x80, 0x80, 0x80, 0x80, 0x08}, CodecError::BadSize},
      {"endless size", {6, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, CodecError::BadSize},
      {"map count above half the bytes", {8, 2, 0, 0}, CodecError::BadSize},
      {"bad UTF-8", {6, 2, 0xC3, 0x28}, CodecError::InvalidUtf8},
      {"nested too deep", too_deep, CodecError::TooDeep},
      {"duplicate key", {8, 2, 3, 1, 0, 0, 0, 0, 3, 1, 0, 0, 0, 1}, CodecError::DuplicateKey},
      {"trailing byte", {0, 0}, CodecError::TrailingBytes},
  };
  for (const auto& c : cases) {
    auto r = decode_value(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << to_text(r.error());
  }
}

TEST(MethodCodec, NestedListsReserveNoMoreThanTheMessageHolds) {
  // Lists nested to the limit, each claiming every byte left, then a bad
  // tag: each count alone fits the bytes, so reserving it at every level
  // asked for megabytes for these 4 KB.
  Bytes in = {6, 1, 'a'};
  constexpr std::size_t total = 4096;
  for (int depth = 0; depth < kMaxNesting; ++depth) {
    // The bytes left once this three-byte header is written. The first is 4096 - 3 - 3 = 4090,
    // sent as 0xFA 0x1F; all 64 values lie between 128 and 16383, so two size bytes fit each.
    const std::size_t left = total - in.size() - 3;
    in.insert(in.end(), {7, static_cast<std::uint8_t>(0x80 | (left & 0x7F)),
                         static_cast<std::uint8_t>(left >> 7)});
  }
  // 0xFF is no known tag, so the decode fails at the first item of the innermost list, after all
  // 64 headers were accepted.
  in.resize(total, 0xFF);
  // The flag goes up after the input is built and down before the assertions, so only the decode
  // is counted.
  counting = true;
  requested = 0;
  auto call = decode_method_call(in);
  counting = false;
  ASSERT_FALSE(call.has_value());
  EXPECT_EQ(call.error(), CodecError::UnknownTag);
  EXPECT_LT(requested, total * sizeof(EncodableValue));
}

// A map is written with its keys in the order they were put in, and read
// back in the order they came; equal maps may differ in that order.
TEST(MethodCodec, MapsKeepTheOrderOfTheirKeys) {
  EncodableMap m;
  m.emplace("width", 640);
  m.emplace("height", 360);
  m["a"] = 1;
  // The refused emplace keeps 640, and the assignment to height below changes its value without
  // moving it, as the expected bytes show.
  EXPECT_FALSE(m.emplace("width", 1).second);
  m["height"] = 2;
  const Bytes want = {8, 3,                                          // a map of three
                      6, 5, 'w', 'i', 'd', 't', 'h', 3, 0x80, 2, 0, 0,  // width: 640
                      6, 6, 'h', 'e', 'i', 'g', 'h', 't', 3, 2, 0, 0, 0,  // height: 2
                      6, 1, 'a', 3, 1, 0, 0, 0};                     // a: 1
  EXPECT_EQ(encode_value(EncodableValue(m)), want);
  auto back = decode_value(want);
  ASSERT_TRUE(back.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *back->get_if<EncodableMap>()) keys.push_back(*k.get_if<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "a"}));
  const EncodableMap reordered{{"a", 1}, {"height", 2}, {"width", 640}};
  EXPECT_EQ(EncodableValue(reordered), *back);
  EXPECT_NE(EncodableValue(EncodableMap{{"a", 1}, {"height", 2}}), *back);
  EXPECT_NE(EncodableValue(EncodableMap{{"a", 1}, {"height", 3}, {"width", 640}}), *back);
}

TEST(MethodCodec, CallsAndEnvelopes) {
  MethodCall call{"setStudioFx", EncodableValue(EncodableMap{{"zoom", 2.0}})};
  auto back = decode_method_call(encode_method_call(call));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->method, "setStudioFx");
  EXPECT_EQ(back->arguments, call.arguments);

  auto ok = decode_envelope(encode_success_envelope(EncodableValue(std::int64_t{42})));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->value, EncodableValue(std::int64_t{42}));

  auto err = decode_envelope(encode_error_envelope("NOT_FOUND", "Unknown textureId.", {}));
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->success);
  EXPECT_EQ(err->error.code, "NOT_FOUND");
  EXPECT_EQ(err->error.message, "Unknown textureId.");

  // The name is refused before the missing arguments are noticed. The last envelope below fails
  // because its code is null.
  EXPECT_EQ(decode_method_call(Bytes{3, 1, 0, 0, 0, 0}).error(), CodecError::MethodNameNotText);
  EXPECT_EQ(decode_envelope(Bytes{2, 0}).error(), CodecError::BadEnvelope);
  EXPECT_EQ(decode_envelope(Bytes{1, 0, 0, 0}).error(), CodecError::BadEnvelope);
}

}  // namespace
}  // namespace platform::embedding
