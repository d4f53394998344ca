/*
 * Checks trimming, splitting and lossy decoding on inputs spelled as hex escapes. The literal with
 * FF before "b" is written in two parts, because b is a hex digit and would otherwise join the
 * escape.
 */
#include "core/usb/text_scan.h"

#include <gtest/gtest.h>

namespace core::usb {
namespace {

TEST(TextScanTest, TrimsAndSplitsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(trim_white_space("\xE2\x80\x83"), "");
  // An invalid byte isn't white space, so trimming leaves it alone.
  EXPECT_EQ(trim_white_space("\xFF"), "\xFF");
  EXPECT_EQ(split_white_space("  a\tb\xE2\x80\xA8  c "),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \n ").empty());
}

TEST(TextScanTest, LossyDecodeReplacesMaximalInvalidParts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // emoji kept
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  // The surrogate ED A0 80 gives three replacements: A0 is out of range after ED, so each byte
  // fails by itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace core::usb
