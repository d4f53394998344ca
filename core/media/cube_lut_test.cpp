/*
 * Drives the .cube parser through its two public entry points: whole texts go to parse_cube_lut
 * and single lines to parse_rgb_triple. Tables of cases pair an input with the exact value or
 * CubeLutError it must give, and errors are compared as whole structs, so a wrong kind, number or
 * message fails alike. corners() supplies the data lines of a valid size-2 table, which the
 * whole-text tests join to header lines. Numbers are compared bit for bit where rounding is the
 * point. The tests share no changing state, so their order does not matter.
 */
#include "core/media/cube_lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace core::media {
namespace {

// The eight corners of an identity table, red fastest.
const char* const kCorners[] = {"0 0 0", "1 0 0", "0 1 0", "1 1 0",
                                "0 0 1", "1 0 1", "0 1 1", "1 1 1"};

// Puts `sep` behind the last line too, so text appended to the result starts on a line of its own.
std::string corners(std::string_view sep = "\n") {
  std::string out;
  for (const char* c : kCorners) {
    out += c;
    out += sep;
  }
  return out;
}

TEST(CubeLutTest, SmallTableWithDefaults) {
  // Size 2 asks for 2^3 = 8 entries, which is what corners() yields.
  auto lut = parse_cube_lut("LUT_3D_SIZE 2\n" + corners());
  ASSERT_TRUE(lut.has_value()) << fmt_cube_lut_error(lut.error());
  EXPECT_EQ(lut->size, 2u);
  EXPECT_EQ(lut->title, "Untitled LUT");
  EXPECT_EQ(lut->domain_min, (Rgb{0, 0, 0}));
  EXPECT_EQ(lut->domain_max, (Rgb{1, 1, 1}));
  ASSERT_EQ(lut->entries.size(), 8u);
  // Indexes 1 and 4 tell the orders apart: with red fastest, (1,0,0) is entry 1 and (0,0,1) is
  // entry 4, while blue fastest would swap them.
  EXPECT_EQ(lut->entries[1], (Rgb{1, 0, 0}));  // file order, not reordered
  EXPECT_EQ(lut->entries[4], (Rgb{0, 0, 1}));
}

TEST(CubeLutTest, HeaderLinesCommentsAndLineEnds) {
  // The second TITLE must replace the first, blanks around a keyword or value must be dropped, a
  // tab must separate like a space, and "+02" must read as 2. The last line has no line end and
  // must still pass as a comment.
  const std::string text =
      "# made by hand\r\n"
      "\r\n"
      "TITLE \"first\"\r\n"
      "  TITLE   \"My Look\"  \r\n"
      "DOMAIN_MIN 0 -0.5 0\r\n"
      "DOMAIN_MAX\t2 2 2.5\r\n"
      "LUT_3D_SIZE +02\r\n" +
      corners("\r\n") + "   \r\n# trailing comment";
  auto lut = parse_cube_lut(text);
  ASSERT_TRUE(lut.has_value()) << fmt_cube_lut_error(lut.error());
  EXPECT_EQ(lut->title, "My Look");
  EXPECT_EQ(lut->size, 2u);
  // -0.5 and 2.5 are exact in binary, so plain equality is enough here.
  EXPECT_EQ(lut->domain_min, (Rgb{0, -0.5f, 0}));
  EXPECT_EQ(lut->domain_max, (Rgb{2, 2, 2.5f}));
  EXPECT_EQ(lut->entries.size(), 8u);
}

TEST(CubeLutTest, Titles) {
  struct Case {
    std::string line;
    std::string title;
  };
  const std::string seventy(70, 'x');
  std::string accented;  // 70 two-byte characters, cut by characters
  for (int i = 0; i < 70; ++i) accented += "\xC3\xA9";
  // Quotes at the ends of a title go, even three in a row, but quotes inside it stay. The limit
  // counts characters: 64 two-byte characters are 128 bytes, where a cut at 64 bytes would leave
  // 32 of them. A byte that is not UTF-8 becomes U+FFFD (EF BF BD) and does not fail the parse.
  const Case cases[] = {
      {"TITLE \"My Look\"", "My Look"},
      {"TITLE My Look", "My Look"},
      {"TITLE", ""},
      {"TITLE \"\"\"", ""},
      {"TITLE \"a \"quoted\" word\"", "a \"quoted\" word"},
      {"TITLEjoined", "joined"},
      {"TITLE " + seventy, std::string(64, 'x')},
      {"TITLE " + accented, accented.substr(0, 128)},
      {"TITLE bad\xFFtext", "bad\xEF\xBF\xBDtext"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto lut = parse_cube_lut(c.line + "\nLUT_3D_SIZE 2\n" + corners());
    ASSERT_TRUE(lut.has_value()) << fmt_cube_lut_error(lut.error());
    EXPECT_EQ(lut->title, c.title);
  }
}

TEST(CubeLutTest, MalformedFiles) {
  struct Case {
    const char* name;
    std::string text;
    CubeLutError error;
    // Expected display text; an empty string skips that check.
    std::string shown;
  };
  using E = CubeLutError;
  const std::string size2 = "LUT_3D_SIZE 2\n";
  // 18446744073709551615 is 2^64 - 1: it still fits a u64 and fails on its range, while the next
  // number does not fit and is a malformed integer. 3.4028236e38 lies past the midpoint between
  // FLT_MAX and 2^128, so it rounds to infinity. In the last case three entries come before the
  // second size line and still count, so the sixth corner is the ninth entry and ends the parse at
  // 9, not at 11.
  const Case cases[] = {
      {"no size, no data", "", E::missing_size(), "missing LUT_3D_SIZE header"},
      {"data without size", corners(), E::missing_size(), "missing LUT_3D_SIZE header"},
      {"size 1", "LUT_3D_SIZE 1\n", E::unsupported_size(1),
       "unsupported LUT_3D_SIZE=1 (supported: 2..=65)"},
      {"size 66", "TITLE t\nLUT_3D_SIZE 66\n", E::unsupported_size(66),
       "unsupported LUT_3D_SIZE=66 (supported: 2..=65)"},
      {"size 0", "LUT_3D_SIZE 000\n", E::unsupported_size(0),
       "unsupported LUT_3D_SIZE=0 (supported: 2..=65)"},
      {"size u64 max", "LUT_3D_SIZE 18446744073709551615\n",
       E::unsupported_size(18446744073709551615ull),
       "unsupported LUT_3D_SIZE=18446744073709551615 (supported: 2..=65)"},
      {"size beyond u64", "\nLUT_3D_SIZE 18446744073709551616\n",
       E::invalid_entry(2, "invalid integer after LUT_3D_SIZE"),
       "invalid LUT entry at line 2: invalid integer after LUT_3D_SIZE"},
      {"size as a word", "# c\n\nLUT_3D_SIZE two\n",
       E::invalid_entry(3, "invalid integer after LUT_3D_SIZE"),
       "invalid LUT entry at line 3: invalid integer after LUT_3D_SIZE"},
      {"negative size", "LUT_3D_SIZE -2\n",
       E::invalid_entry(1, "invalid integer after LUT_3D_SIZE"), ""},
      {"size missing", "LUT_3D_SIZE\n", E::invalid_entry(1, "invalid integer after LUT_3D_SIZE"),
       ""},
      {"size with a sign only", "LUT_3D_SIZE +\n",
       E::invalid_entry(1, "invalid integer after LUT_3D_SIZE"), ""},
      {"size 2.0", "LUT_3D_SIZE 2.0\n",
       E::invalid_entry(1, "invalid integer after LUT_3D_SIZE"), ""},
      {"1D table", "LUT_1D_SIZE 1024\n",
       E::invalid_entry(1, "1D LUTs are not supported; expected LUT_3D_SIZE"),
       "invalid LUT entry at line 1: 1D LUTs are not supported; expected LUT_3D_SIZE"},
      {"two numbers", size2 + "0 0\n", E::invalid_entry(2, "expected 3 RGB floats"),
       "invalid LUT entry at line 2: expected 3 RGB floats"},
      {"four numbers", size2 + "0 0 0 0\n",
       E::invalid_entry(2, "unexpected extra tokens on RGB line"),
       "invalid LUT entry at line 2: unexpected extra tokens on RGB line"},
      {"comment after the numbers", size2 + "0 0 0 # black\n",
       E::invalid_entry(2, "unexpected extra tokens on RGB line"), ""},
      {"comment after two numbers", size2 + "0 0 # black\n",
       E::invalid_entry(2, "invalid float token: #"),
       "invalid LUT entry at line 2: invalid float token: #"},
      {"lower-case keyword", "title My Look\n", E::invalid_entry(1, "invalid float token: title"),
       "invalid LUT entry at line 1: invalid float token: title"},
      {"unknown keyword", "LUT_3D_INPUT_RANGE 0 1\n",
       E::invalid_entry(1, "invalid float token: LUT_3D_INPUT_RANGE"), ""},
      {"nan second", size2 + "0 nan 0\n", E::non_finite(2),
       "non-finite floating point value in LUT at line 2"},
      {"inf second", size2 + "0 -Infinity 0\n", E::non_finite(2), ""},
      {"1e39", size2 + "1e39 0 0\n", E::non_finite(2), ""},
      {"just over FLT_MAX", size2 + "3.4028236e38 0 0\n", E::non_finite(2), ""},
      {"NaN checked before the next token", size2 + "NAN bad\n", E::non_finite(2), ""},
      {"bad token before a short line", size2 + "0 x\n", E::invalid_entry(2, "invalid float token: x"), ""},
      {"ninth entry", size2 + corners() + "0.5 0.5 0.5\n", E::count_mismatch(8, 9),
       "LUT entry count mismatch: expected 8, found 9"},
      {"seven entries", size2 + corners().substr(0, corners().rfind("1 1 1")),
       E::count_mismatch(8, 7), "LUT entry count mismatch: expected 8, found 7"},
      {"domain with two values", "DOMAIN_MIN 0 0\n", E::invalid_entry(1, "expected 3 RGB floats"), ""},
      {"domain with inf", "DOMAIN_MAX 1 inf 1\n", E::non_finite(1), ""},
      {"second size shrinks the limit", size2 + "0 0 0\n0 0 0\n0 0 0\nLUT_3D_SIZE 2\n" +
                                            corners(),
       E::count_mismatch(8, 9), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lut = parse_cube_lut(c.text);
    ASSERT_FALSE(lut.has_value());
    EXPECT_EQ(lut.error(), c.error) << fmt_cube_lut_error(lut.error());
    if (!c.shown.empty()) {
      EXPECT_EQ(fmt_cube_lut_error(lut.error()), c.shown);
    }
  }
}

TEST(CubeLutTest, SizeLimits) {
  std::string text(LUT_MAX_BYTES, '\n');
  // Both replacements swap equal lengths, 14 characters here, so the text stays at exactly
  // LUT_MAX_BYTES. The newlines left over are blank lines, and offset 100 is the start of one.
  text.replace(0, 14, "LUT_3D_SIZE 2\n");
  text.replace(100, corners().size(), corners());
  auto ok = parse_cube_lut(text);
  ASSERT_TRUE(ok.has_value()) << fmt_cube_lut_error(ok.error());

  // One more blank line would be harmless content, so the refusal can come from the length alone.
  text.push_back('\n');
  auto big = parse_cube_lut(text);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), CubeLutError::too_large(8'388'609));
  EXPECT_EQ(fmt_cube_lut_error(big.error()), "LUT file exceeds 8 MiB limit (8388609 bytes)");

  // Before any size line the list stops at 65^3 entries.
  std::string many;
  // `<=` adds 274,626 lines, one over the limit. At 6 bytes a line that is about 1.6 MB, well
  // under the byte limit, so the entry limit is what stops the parse, before the missing size can
  // be reported.
  for (std::size_t i = 0; i <= LUT_ENTRY_LIMIT_BEFORE_SIZE; ++i) many += "0 0 0\n";
  auto refused = parse_cube_lut(many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CubeLutError::count_mismatch(274'625, 274'626));
}

TEST(CubeLutTest, LargestTable) {
  std::string text = "LUT_3D_SIZE 65\n";
  // 65^3 = 274,625 lines of 11 bytes make about 3 MB, so the largest table fits the byte limit in
  // this notation.
  for (std::size_t i = 0; i < LUT_ENTRY_LIMIT_BEFORE_SIZE; ++i) text += "0.25 0.5 1\n";
  auto lut = parse_cube_lut(text);
  ASSERT_TRUE(lut.has_value()) << fmt_cube_lut_error(lut.error());
  EXPECT_EQ(lut->size, 65u);
  EXPECT_EQ(lut->entries.size(), 274'625u);
}

TEST(ParseRgbTripleTest, NumbersRoundOnceToF32) {
  struct Case {
    std::string text;
    Rgb rgb;
  };
  // The smallest positive float, 2^-149 or about 1.4e-45. 1e-45 is above half of it and rounds up
  // to it; 7e-46 is just below half and rounds to zero.
  const float denorm = std::numeric_limits<float>::denorm_min();
  // Ties go to the even neighbour: 16777217 lies midway between 16777216 and 16777218 and goes
  // down, 16777219 goes up to 16777220. 1 + 2^-24 is such a tie and gives 1, but the longer
  // decimal is a trace above it and must give the next float up; a double would lose that trace.
  const Case cases[] = {
      {"1 2 3", {1, 2, 3}},
      {"+1 -2 .5", {1, -2, 0.5f}},
      {"1. 1E2 2.5e-1", {1, 100, 0.25f}},
      {"  0.1\t0.2\v0.3 ", {0.1f, 0.2f, 0.3f}},
      {"0.1\xC2\xA0" "0.2\xE3\x80\x80" "0.3", {0.1f, 0.2f, 0.3f}},  // NBSP, ideographic space
      {"3.4028235e38 -3.4028235e38 0", {3.4028235e38f, -3.4028235e38f, 0}},
      {"1e-45 7e-46 1e-50", {denorm, 0, 0}},  // below half the smallest: zero
      {"00012.5000 0e999999999999 0.000", {12.5f, 0, 0}},
      // Halfway cases between neighbouring floats: a decimal rounded through
      // double first would land on the other side.
      {"1.00000005960464477539062500001 0 0", {1.00000011920928955078125f, 0, 0}},
      {"1.000000059604644775390625 0 0", {1.0f, 0, 0}},
      {"16777217 16777219 0", {16777216.0f, 16777220.0f, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rgb = parse_rgb_triple(c.text, 7);
    ASSERT_TRUE(rgb.has_value()) << fmt_cube_lut_error(rgb.error());
    // Compares the bits, since == would accept -0 for 0.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(std::memcmp(&(*rgb)[i], &c.rgb[i], sizeof(float)), 0) << i;
  }
  // A negative number too small for a float must become -0, which == cannot tell from 0.
  auto neg_zero = parse_rgb_triple("-1e-60 0 0", 1).value();
  EXPECT_TRUE(std::signbit(neg_zero[0]));
}

TEST(ParseRgbTripleTest, Refusals) {
  struct Case {
    std::string text;
    CubeLutError error;
  };
  using E = CubeLutError;
  // A number needs a digit, and so does an exponent once its "e" is there. Tokens are judged from
  // left to right before their count, so "nan 1 2 3" is NonFinite and not a line with extra
  // tokens. An exponent too long for an integer must still end as NonFinite.
  const Case cases[] = {
      {"", E::invalid_entry(9, "expected 3 RGB floats")},
      {"1", E::invalid_entry(9, "expected 3 RGB floats")},
      {"1 2 3 4", E::invalid_entry(9, "unexpected extra tokens on RGB line")},
      {". 0 0", E::invalid_entry(9, "invalid float token: .")},
      {"1e 0 0", E::invalid_entry(9, "invalid float token: 1e")},
      {"1e+ 0 0", E::invalid_entry(9, "invalid float token: 1e+")},
      {"0x10 0 0", E::invalid_entry(9, "invalid float token: 0x10")},
      {"1,5 0 0", E::invalid_entry(9, "invalid float token: 1,5")},
      {"++1 0 0", E::invalid_entry(9, "invalid float token: ++1")},
      {"nan(1) 0 0", E::invalid_entry(9, "invalid float token: nan(1)")},
      {"infin 0 0", E::invalid_entry(9, "invalid float token: infin")},
      {"0 0 \xFF", E::invalid_entry(9, "invalid float token: \xEF\xBF\xBD")},
      {"INF 0 0", E::non_finite(9)},
      {"0 0 -nan", E::non_finite(9)},
      {"0 +infinity 0", E::non_finite(9)},
      {"0 0 -1e39", E::non_finite(9)},
      {"1e999999999999999999999 0 0", E::non_finite(9)},
      {"nan 1 2 3", E::non_finite(9)},  // checked before the extra token
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The caller supplies the line number, so the expected errors carry this 9.
    auto rgb = parse_rgb_triple(c.text, 9);
    ASSERT_FALSE(rgb.has_value());
    EXPECT_EQ(rgb.error(), c.error) << fmt_cube_lut_error(rgb.error());
  }
}

}  // namespace
}  // namespace core::media
