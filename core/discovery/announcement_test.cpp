/*
 * Checks the text form of a discovery announcement in both directions: the sanitizers that clean
 * names and tokens, the builder that writes the fields, and the parser that reads them back. The
 * builder's tests expect cleaned, shortened fields, and its longest output is fed to the parser to
 * show that the two agree on limits. Parser tests go through one helper, which supplies a sender
 * address because the text carries only a port.
 */
#include "core/discovery/announcement.h"

#include <gtest/gtest.h>

#include <string>

namespace core::discovery {
namespace {

std::optional<DiscoveredPeer> parse(std::string_view text,
                                    IpAddress from = IpAddress::v4(192, 168, 1,
                                                                   20)) {
  return parse_announcement(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                text.size()),
      from);
}

// The limit is 48 bytes, not characters, and a character is kept whole or not at all: after 47
// bytes a two-byte é would end at 49, so it goes, and a following z is not pulled in to fill the
// gap. Trimming comes before the cut, so the row with 47 b's loses its leading space but keeps the
// one that lands on byte 48. Whatever cleans to nothing becomes the default name.
TEST(SanitizeDisplayNameTest, Cases) {
  const std::string a47(47, 'a');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "Vantorelix Device"},
      {"   ", "Vantorelix Device"},
      {"|", "Vantorelix Device"},
      {"\t\n", "Vantorelix Device"},
      {"\xC2\xA0 \xE3\x80\x80", "Vantorelix Device"},  // NBSP, ideographic
      {std::string(60, 'x'), std::string(48, 'x')},
      {a47 + "\xC3\xA9", a47},  // é would end at byte 49
      {a47 + "\xC3\xA9" + "z", a47},
      {std::string(46, 'a') + "\xC3\xA9", std::string(46, 'a') + "\xC3\xA9"},
      {"My\tPC", "MyPC"},
      {"My\r\nPC", "MyPC"},
      {"a|b", "ab"},
      {"x\xC2\x85y", "xy"},  // U+0085 is a control character
      {"x\x7Fy", "xy"},
      {"  Küche  ", "Küche"},
      {"\xE2\x80\x83name\xE2\x80\x83", "name"},  // em spaces trimmed
      {" " + std::string(47, 'b') + " c", std::string(47, 'b') + " "},
      {"ok\xFF\xFEok", "okok"},  // bytes that are not UTF-8 are dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_display_name(c.in), c.out);
  }
}

TEST(SanitizeTokenTest, KeepsAllowedCharactersInOrderUpToLimit) {
  EXPECT_EQ(sanitize_token("a.b/c..d", 32), "abcd");
  // The limit counts characters kept, not characters read: cutting the input at three first would
  // leave "a.b" and yield only "ab".
  EXPECT_EQ(sanitize_token("a.b/c..d", 3), "abc");
  EXPECT_EQ(sanitize_token("..//", 3), "");
  EXPECT_EQ(sanitize_token("A_z-9 ü", 64), "A_z-9");
  EXPECT_EQ(sanitize_token(std::string(40, 'k'), 32), std::string(32, 'k'));
}

TEST(BuildAnnouncementTest, FieldsInOrderAndBounded) {
  PeerAdvertisement ad{"abc", "My PC", "xyz", {"h264"}, 48291};
  EXPECT_EQ(build_announcement(ad), "VXD1|A|id=abc|p=48291|fp=xyz|name=My PC");

  PeerAdvertisement big{std::string(100, 'i'),
                        std::string(100, 'n'),
                        std::string(100, 'f'),
                        {},
                        65535};
  const std::string text = build_announcement(big);
  // Each field is at its limit: 10 bytes up to "id=", 32 of id, 8 for "|p=65535", 4 + 64 for the
  // fingerprint and 6 + 48 for the name make 172.
  EXPECT_EQ(text.size(), 172u);
  auto back = parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, std::string(32, 'i'));
  EXPECT_EQ(back->fingerprint, std::string(64, 'f'));
  EXPECT_EQ(back->name, std::string(48, 'n'));

  // A bar inside a value would end its field early for the parser, so the builder has to drop it.
  PeerAdvertisement odd{"a|b", "|x|", "f|p", {}, 7};
  EXPECT_EQ(build_announcement(odd), "VXD1|A|id=ab|p=7|fp=fp|name=x");
}

TEST(ParseAnnouncementTest, AcceptsAndReadsFields) {
  auto p = parse("VXD1|A|id=abc|p=48291|fp=xyz|name=My PC");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "abc");
  EXPECT_EQ(p->name, "My PC");
  EXPECT_EQ(p->fingerprint, "xyz");
  ASSERT_EQ(p->addresses.size(), 1u);
  EXPECT_EQ(p->addresses[0], SocketAddress::v4({192, 168, 1, 20}, 48291));
  // The text names no capabilities, yet the record lists three; below, an explicit "cap=none" does
  // not change that count.
  EXPECT_EQ(p->capabilities,
            (std::vector<std::string>{"h264", "pcm16", "quic"}));

  auto v6 = IpAddress::parse("fe80::1");
  ASSERT_TRUE(v6);
  auto q = parse("VXD1|A|p=9|id=x|cap=none", *v6);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->addresses[0], SocketAddress::v6(v6->bytes, 9));
  EXPECT_EQ(q->capabilities.size(), 3u);
}

// An empty segment or one without "=" rejects the whole text, while a bad value is skipped and an
// earlier good one stands: "p=5000|p=0" gives 5000. Among good values the last wins. An overlong
// id is refused, not cut as the builder does. A missing name and an empty one get different
// defaults, and an empty fp replaces an earlier one.
TEST(ParseAnnouncementTest, FieldRules) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint16_t port = 0;
    const char* id = "";
    const char* name = "";
    const char* fp = "";
  } cases[] = {
      {"VXD1|A|", false},
      {"VXD1|A", false},
      {"VXD1|A|id=abc|p=1|", false},
      {"VXD1|A|id=abc||p=1", false},
      {"VXD1|A|id=abc|p=1|noequals", false},
      {"VXD1|A|id=abc|p=0", false},
      {"VXD1|A|p=5000", false},
      {"VXD1|A|p=5000|p=0|id=abc", true, 5000, "abc", "Vantorelix Studio"},
      {"VXD1|A|p=5000|p=6000|id=abc", true, 6000, "abc", "Vantorelix Studio"},
      {"VXD1|A|p=+5000|id=abc", true, 5000, "abc", "Vantorelix Studio"},
      {"VXD1|A|p=-1|id=abc", false},
      {"VXD1|A|p=65536|id=abc", false},
      {"VXD1|A|p=65535|id=abc", true, 65535, "abc", "Vantorelix Studio"},
      {"VXD1|A|p=12a|id=abc", false},
      {"VXD1|A|p=|id=abc", false},
      {"VXD1|A|p=+|id=abc", false},
      {"VXD1|A|p=99999999999999999999|id=abc", false},
      {"VXD1|A|p=1|id=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // 33
      {"VXD1|A|p=1|id=a.b", false},
      {"VXD1|A|p=1|id=", false},
      {"VXD1|A|p=1|id=good|id=a.b", true, 1, "good", "Vantorelix Studio"},
      {"VXD1|A|p=1|id=one|id=two", true, 1, "two", "Vantorelix Studio"},
      {"VXD1|A|p=1|id=x|name=", true, 1, "x", "Vantorelix Device"},
      {"VXD1|A|p=1|id=x|name=a=b", true, 1, "x", "a=b"},
      {"VXD1|A|p=1|id=x|name=a|name=b", true, 1, "x", "b"},
      {"VXD1|A|p=1|id=x|x=1=2", true, 1, "x", "Vantorelix Studio"},
      {"VXD1|A|p=1|id=x|ID=y|P=0", true, 1, "x", "Vantorelix Studio"},
      {"VXD1|A|p=1|id=x|fp=", true, 1, "x", "Vantorelix Studio", ""},
      {"VXD1|A|p=1|id=x|fp=ab|fp=a.b", true, 1, "x", "Vantorelix Studio", "ab"},
      {"VXD1|A|p=1|id=x|fp=ab|fp=", true, 1, "x", "Vantorelix Studio", ""},
      {"VXD1|B|p=1|id=x", false},
      {"vxd1|A|p=1|id=x", false},
      {"VXD1|Q", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parse(c.text);
    ASSERT_EQ(p.has_value(), c.accepted);
    // A rejected row has no record to compare, so its remaining columns keep their defaults.
    if (!p) continue;
    EXPECT_EQ(p->addresses.at(0).port, c.port);
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->fingerprint, c.fp);
  }
}

TEST(ParseAnnouncementTest, RejectsBadBytesAndLengths) {
  EXPECT_FALSE(parse(""));
  // Invalid UTF-8 refuses the whole announcement here, whereas the name sanitizer alone would just
  // drop the bytes.
  EXPECT_FALSE(parse("VXD1|A|p=1|id=x|name=\xFF"));
  EXPECT_FALSE(parse("VXD1|A|p=1|id=x|name=\xC0\x80"));  // overlong NUL
  std::string fits = "VXD1|A|p=1|id=x|name=";
  // Pads to exactly 512 bytes, 21 of prefix and 491 of name, so one more byte crosses the limit on
  // the whole text.
  fits += std::string(512 - fits.size(), 'n');
  EXPECT_TRUE(parse(fits));
  EXPECT_FALSE(parse(fits + "n"));
  // A control character in a name is dropped, not fatal.
  auto p = parse("VXD1|A|p=1|id=x|name=a\x01\x1b[2Jb");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "a[2Jb");
}

}  // namespace
}  // namespace core::discovery
