/*
 * Checks the unpadded base64url functions in both directions against fixed pairs, matches
 * malformed text to its exact error, and confirms the text length of a 32-byte value.
 */
#include "core/common/base64url.h"

#include <gtest/gtest.h>

namespace core {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64UrlTest, RoundTripsKnownVectors) {
  struct Case {
    std::string_view plain, text;
  };
  // The last pair reaches both characters that differ from standard base64: the bits 111110 111111
  // 1111, filled up with 00, give 62, 63 and 60, written as - _ 8.
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg"},    {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64url_encode(bytes(c.plain)), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bytes(c.plain));
  }
}

TEST(Base64UrlTest, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    Base64Error error;
  };
  // In "Zh" the h is 33, or 100001, and its low four bits belong to no byte; in "Zm9" the 9 is 61,
  // or 111101, which leaves 01 over.
  const Case cases[] = {
      {"Zg==", Base64Error::InvalidCharacter},  // padding
      {"Zm+v", Base64Error::InvalidCharacter},  // standard alphabet
      {"Zm/v", Base64Error::InvalidCharacter},
      {"Zm v", Base64Error::InvalidCharacter},
      {"Z", Base64Error::InvalidLength},
      {"Zm9vY", Base64Error::InvalidLength},
      {"Zh", Base64Error::NonZeroTrailingBits},  // 'h' leaves bits set
      {"Zm9", Base64Error::NonZeroTrailingBits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Base64UrlTest, Encodes32BytesIn43Characters) {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 37);
  const std::string text = base64url_encode(key);
  // Ten groups of three bytes give 40 characters, and the two bytes left over give 3.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(base64url_decode(text).value(), key);
}

}  // namespace
}  // namespace core
