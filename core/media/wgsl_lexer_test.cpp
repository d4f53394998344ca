/*
 * Checks tokenize() on accepted and refused source: token kinds, text, positions and values in the
 * first case, message and position of the diagnostic in the second. Whole kind sequences are
 * compared, closing Eof included. Number and error cases sit in two tables, each walked by one
 * loop with SCOPED_TRACE naming the text, so a new case needs just a new row.
 */
#include "core/media/wgsl_lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::media::wgsl {
namespace {

std::vector<Tok> kinds(const std::vector<Token>& t) {
  std::vector<Tok> out;
  for (const Token& k : t) out.push_back(k.kind);
  return out;
}

TEST(WgslLexerTest, SkipsNestedCommentsAndTracksPositions) {
  const auto toks = tokenize("a /* x /* y */ z */ b\n  // c\n\tc>>=d").value();
  ASSERT_EQ(kinds(toks), (std::vector<Tok>{Tok::Ident, Tok::Ident, Tok::Ident,
                                           Tok::ShrEq, Tok::Ident, Tok::Eof}));
  EXPECT_EQ(toks[1].text, "b");
  // SourceLoc reads line, column, offset. Columns count from 1 and offsets from 0, so `b`, with 20
  // bytes before it, is at column 21 and offset 20.
  EXPECT_EQ(toks[1].loc, (SourceLoc{1, 21, 20}));
  EXPECT_EQ(toks[2].loc.line, 3u);
  // The tab counts as one column, which puts `c` in column 2.
  EXPECT_EQ(toks[2].loc.col, 2u);
  EXPECT_EQ(toks[3].loc.col, 3u);
}

TEST(WgslLexerTest, TakesLongestPunctuation) {
  // The longest match wins at each point: `&&&` gives `&&` then `&`, and `<<=<=<<` gives `<<=`,
  // `<=`, `<<`.
  const auto toks = tokenize("->&&&<<=<=<<++-").value();
  EXPECT_EQ(
      kinds(toks),
      (std::vector<Tok>{Tok::Arrow, Tok::AmpAmp, Tok::Amp, Tok::ShlEq, Tok::Le,
                        Tok::Shl, Tok::PlusPlus, Tok::Minus, Tok::Eof}));
}

struct NumberCase {
  std::string_view text;
  Tok kind;
  char suffix;
  double value;
};
// `012.5` shows that a float may start with a zero, `1f` that the suffix alone makes a float, and
// `1e-400` that a value too small for a double reads as 0 without an error.
const NumberCase kNumbers[] = {
    {"0", Tok::IntLit, 0, 0},
    {"42u", Tok::IntLit, 'u', 42},
    {"2147483647i", Tok::IntLit, 'i', 2147483647},
    {"4294967295u", Tok::IntLit, 'u', 4294967295.0},
    {"0x1F", Tok::IntLit, 0, 31},
    {"1.5", Tok::FloatLit, 0, 1.5},
    {".25", Tok::FloatLit, 0, 0.25},
    {"3.", Tok::FloatLit, 0, 3},
    {"1e3", Tok::FloatLit, 0, 1000},
    {"2.5e-3f", Tok::FloatLit, 'f', 0.0025},
    {"1f", Tok::FloatLit, 'f', 1},
    {"0f", Tok::FloatLit, 'f', 0},
    {"012.5", Tok::FloatLit, 0, 12.5},
    {"1e-400", Tok::FloatLit, 0, 0},
};

TEST(WgslLexerTest, ReadsNumericLiterals) {
  for (const NumberCase& c : kNumbers) {
    SCOPED_TRACE(c.text);
    auto toks = tokenize(c.text);
    ASSERT_TRUE(toks.has_value()) << toks.error().message;
    ASSERT_EQ(toks->size(), 2u);
    const Token& t = toks->front();
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.suffix, c.suffix);
    EXPECT_EQ(t.text, c.text);
    if (t.kind == Tok::IntLit)
      EXPECT_EQ(static_cast<double>(t.int_value), c.value);
    else
      EXPECT_DOUBLE_EQ(t.float_value, c.value);
  }
}

struct BadCase {
  std::string_view text;
  SourceLoc at;
  std::string_view message;
};
const BadCase kBad[] = {
    {"x 01", {1, 3, 2}, "leading zeros are not allowed in integers"},
    {"01f", {1, 1, 0}, "leading zeros are not allowed in numbers"},
    {"0x", {1, 1, 0}, "hexadecimal literal has no digits"},
    {"1.0u", {1, 1, 0}, "integer suffix on a float literal"},
    {"2147483648i", {1, 1, 0}, "value cannot be represented as 'i32'"},
    {"4294967296u", {1, 1, 0}, "value cannot be represented as 'u32'"},
    {"9223372036854775808",
     {1, 1, 0},
     "value cannot be represented as 'abstract-int'"},
    {"1e39f", {1, 1, 0}, "value cannot be represented as 'f32'"},
    {"1e999", {1, 1, 0}, "value cannot be represented as 'abstract-float'"},
    {"1e+", {1, 1, 0}, "malformed float exponent"},
    {"0x1p3", {1, 1, 0}, "unsupported: hexadecimal float literals"},
    {"1.5h", {1, 1, 0}, "unsupported: f16 literals"},
    {"12px", {1, 1, 0}, "invalid suffix on numeric literal"},
    {"0XffU", {1, 1, 0}, "invalid suffix on numeric literal"},
    {"a\n /* x /* y */", {2, 2, 3}, "unterminated block comment"},
    {"a # b", {1, 3, 2}, "invalid character in source"},
    {"let \xc3\xa9 = 1;",
     {1, 5, 4},
     "unsupported: non-ASCII characters outside comments"},
    {"a \xff", {1, 1, 0}, "source is not valid UTF-8"},
};

TEST(WgslLexerTest, RejectsMalformedText) {
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.text);
    auto toks = tokenize(c.text);
    ASSERT_FALSE(toks.has_value());
    EXPECT_EQ(toks.error().message, c.message);
    EXPECT_EQ(toks.error().loc, c.at);
  }
}

TEST(WgslLexerTest, AcceptsNonAsciiInComments) {
  EXPECT_TRUE(tokenize("// couleur \xc3\xa9t\xc3\xa9\n/* \xe2\x9c\x93 */ a")
                  .has_value());
}

}  // namespace
}  // namespace core::media::wgsl
