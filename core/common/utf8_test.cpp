#include "core/common/utf8.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndRejectsTheRest) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x93\xb7", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc3", false},              // truncated
      {"\xe2\x82", false},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// Long ASCII runs are checked a word at a time: a bad byte or a sequence
// split across that stride must still be seen wherever it sits.
TEST(Utf8Test, FindsFaultsAtEveryOffsetOfAnAsciiRun) {
  for (std::size_t at = 0; at < 24; ++at) {
    SCOPED_TRACE(at);
    std::string text(24, 'a');
    text[at] = '\xff';
    EXPECT_FALSE(is_valid_utf8(text));
    std::string good(24, 'a');
    good.insert(at, "\xe2\x82\xac");
    EXPECT_TRUE(is_valid_utf8(good));
    good.resize(good.size() - (24 - at) - 1);  // cut inside the sequence
    EXPECT_FALSE(is_valid_utf8(good));
  }
}

}  // namespace
}  // namespace core
