/*
 * Tests the text form of socket addresses, the making of offers, and the URI in both directions.
 * Most parser cases start from one valid query and append a parameter to it, which works because a
 * later parameter is still judged and, except for ep, replaces the earlier one. Times are passed
 * in as plain numbers, so no result depends on the clock. Identities are generated anew, so checks
 * on them compare with computed values instead of fixed text.
 */
#include "core/crypto/pairing_offer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/common/base64url.h"

namespace core::crypto {
namespace {

// 43 base64url characters without padding, which is 32 bytes. It contains both "-" and "_", the
// two characters in which this alphabet differs from plain base64.
const std::string kFp = "If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk";
const std::string kNonce = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15

std::string uri(const std::string& query) { return "vx://p1?" + query; }
// Expires at 2000, so tests that want it to parse must pass a time up to and including 2000.
std::string valid_query() {
  return "fp=" + kFp + "&ep=192.168.1.20:48291&n=" + kNonce + "&t=2000";
}

// Gives the full text, with a lead such as "malformed pairing URI: ". The parser table below
// compares the bare message instead.
std::string error_text(const Expected<PairingOffer, CryptoError>& r) {
  return r ? std::string("ok") : to_text(r.error());
}

DeviceIdentity test_identity() {
  auto id = generate_identity();
  EXPECT_TRUE(id.has_value());
  return *id;
}

TEST(SocketAddressTest, ParsesOnlyTheStandardTextForm) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view back;  // to_text() of the parsed address
  };
  // The accepted IPv6 cases show that the output is normalised: FE80:0:0:0:0:0:0:1 comes back as
  // fe80::1. Refused are, among others, a port above 65535, a signed port, a leading zero in an
  // octet, IPv6 without brackets, IPv4 inside brackets, a zone suffix and a host name.
  const Case cases[] = {
      {"192.168.1.20:48291", true, "192.168.1.20:48291"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"127.0.0.1:65535", true, "127.0.0.1:65535"},
      {"[::1]:48291", true, "[::1]:48291"},
      {"[FE80:0:0:0:0:0:0:1]:9", true, "[fe80::1]:9"},
      {"[::ffff:10.0.0.1]:80", true, "[::ffff:10.0.0.1]:80"},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:+80", false, ""},
      {"127.0.0.01:80", false, ""},
      {"127.0.0:80", false, ""},
      {"::1:80", false, ""},
      {"[::1]", false, ""},
      {"[::1:80", false, ""},
      {"[127.0.0.1]:80", false, ""},
      {"[fe80::1%2]:80", false, ""},
      {"localhost:80", false, ""},
      {":80", false, ""},
      {"[]:80", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->to_text(), c.back);
    }
  }
  // The length is given by hand because a view made from the literal alone would stop at the NUL.
  // 7 address characters, the NUL and ":80" make 11, so the parser really sees the embedded zero
  // byte.
  EXPECT_FALSE(SocketAddress::parse(std::string_view("1.2.3.4\0:80", 11)));
}

TEST(PairingOfferTest, CreateChecksEndpointCountAndSaturatesExpiry) {
  const DeviceIdentity id = test_identity();
  const auto ep = SocketAddress::v4({10, 0, 0, 1}, 48291);
  const std::vector<SocketAddress> nine(9, ep);
  // The counts just outside the allowed range of 1 to 8; eight itself is tested after the loop.
  for (std::size_t n : {0u, 9u}) {
    auto r = create_pairing_offer(id, std::span(nine).first(n), 100, 300);
    EXPECT_EQ(error_text(r),
              "malformed pairing URI: endpoints count must be 1..=8");
  }
  auto eight = create_pairing_offer(id, std::span(nine).first(8), 100, 300);
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->expires_at, 400u);
  EXPECT_EQ(eight->fingerprint, identity_fingerprint(id));

  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Only 5 seconds are left below the maximum, so adding 300 would wrap to 294. The expiry must
  // stay at the maximum instead.
  auto late = create_pairing_offer(id, std::span(nine).first(1), max - 5, 300);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->expires_at, max);
  // Two offers from the same identity must not share a nonce. Equal random 16-byte values are too
  // unlikely to make this fail by chance.
  EXPECT_NE(late->nonce, eight->nonce);
}

TEST(PairingOfferTest, BuiltUriHasTheFixedShapeAndParsesBack) {
  // The nonce is left at its default of 16 zero bytes, which is why the expected text holds 22
  // letters "A".
  PairingOffer offer;
  offer.endpoints = {SocketAddress::v4({192, 168, 1, 20}, 48291),
                     SocketAddress::v4({127, 0, 0, 1}, 48291)};
  offer.fingerprint = *parse_fingerprint_text(kFp);
  offer.expires_at = 1700000300;
  EXPECT_EQ(build_pairing_uri(offer),
            "vx://p1?fp=" + kFp +
                "&ep=192.168.1.20:48291,127.0.0.1:48291"
                "&n=AAAAAAAAAAAAAAAAAAAAAA&t=1700000300");

  const DeviceIdentity id = test_identity();
  // Builds the address fe80::7, so that the round trip covers an IPv6 endpoint with its brackets
  // and colons as well as IPv4.
  std::array<std::uint8_t, 16> v6{};
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 7;
  std::vector<SocketAddress> eps = {SocketAddress::v6(v6, 1),
                                    SocketAddress::v4({10, 1, 2, 3}, 65535)};
  // Two endpoints plus these six make eight, the most an offer may hold, so the length check below
  // is made on a full list. It also shows that equal endpoints are kept.
  for (int i = 0; i < 6; ++i)
    eps.push_back(SocketAddress::v4({10, 0, 0, 9}, 80));
  auto made = create_pairing_offer(id, eps, 1000, 300);
  ASSERT_TRUE(made.has_value());
  const std::string text = build_pairing_uri(*made);
  EXPECT_LE(text.size(), MAX_PAIRING_URI_LEN);
  // The offer runs to 1000 + 300 = 1300, which is still valid; 1301 below is the first time that
  // fails. Time 0 passes too, since there is no lower bound on `now`.
  for (std::uint64_t now : {0ull, 1000ull, 1300ull}) {
    auto parsed = parse_pairing_uri(text, now);
    ASSERT_TRUE(parsed.has_value()) << error_text(parsed);
    EXPECT_EQ(*parsed, *made);
  }
  EXPECT_EQ(error_text(parse_pairing_uri(text, 1301)),
            "pairing URI expired (exp=1300, now=1301)");
}

TEST(PairingOfferTest, ParserRejectsInItsOrder) {
  // Each address takes 9 characters and a comma. The first four therefore fill 39 characters,
  // position 39 is a comma, and substr(40) starts at the fifth. Cutting at the last comma leaves
  // eight.
  const std::string nine_eps =
      "1.1.1.1:1,1.1.1.2:1,1.1.1.3:1,1.1.1.4:1,1.1.1.5:1,1.1.1.6:1,1.1.1.7:1,"
      "1.1.1.8:1,1.1.1.9:1";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // "" when the text parses
  };
  // Empty "ep" items add nothing but length.
  const std::string at_limit = uri(
      valid_query() + "&ep=" +
      std::string(MAX_PAIRING_URI_LEN - uri(valid_query()).size() - 4, ','));
  // Cases that append to valid_query() already have one endpoint from it, so "nine in one" needs
  // only eight more. "nine in two" splits its list 4 + 5 to show that the limit spans repeated ep
  // parameters. "ninth invalid" shows that the count is judged before the address. In "first
  // failing parameter decides" n and fp are both bad, and the one further left is reported.
  const Case cases[] = {
      {"valid", uri(valid_query()), ""},
      {"1024 bytes is examined", at_limit, ""},
      {"1025 bytes", at_limit + ",", "URI exceeds max length"},
      {"no scheme", valid_query(), "missing vx://p1? scheme prefix"},
      {"short", "vx://", "missing vx://p1? scheme prefix"},
      {"scheme case", "VX://p1?" + valid_query(),
       "missing vx://p1? scheme prefix"},
      {"prefix alone", "vx://p1?", "malformed query parameter"},
      {"trailing &", uri(valid_query() + "&"), "malformed query parameter"},
      {"empty between", uri("fp=" + kFp + "&&t=1"),
       "malformed query parameter"},
      {"unknown key x", uri(valid_query() + "&x=1"), "unexpected parameter: x"},
      {"key case", uri(valid_query() + "&FP=" + kFp),
       "unexpected parameter: FP"},
      {"any order", uri("t=2000&n=" + kNonce + "&ep=[::1]:5&fp=" + kFp), ""},
      {"empty items",
       uri("fp=" + kFp + "&ep=,,192.168.1.20:48291,,&n=" + kNonce + "&t=2000"),
       ""},
      {"nine in one",
       uri(valid_query() + "&ep=" + nine_eps.substr(0, nine_eps.rfind(','))),
       "too many endpoints"},
      {"nine in two",
       uri("fp=" + kFp + "&n=" + kNonce + "&t=1&ep=" + nine_eps.substr(0, 39) +
           "&ep=" + nine_eps.substr(40)),
       "too many endpoints"},
      {"ninth invalid",
       uri("fp=" + kFp + "&ep=" + nine_eps.substr(0, nine_eps.rfind(',')) +
           ",bogus&n=" + kNonce + "&t=1"),
       "too many endpoints"},
      {"no port", uri(valid_query() + "&ep=10.0.0.1"),
       "invalid endpoint: 10.0.0.1"},
      {"bad item among good", uri("ep=10.0.0.1:1,x:2&" + valid_query()),
       "invalid endpoint: x:2"},
      {"t with +", uri("fp=" + kFp + "&ep=1.2.3.4:5&n=" + kNonce + "&t=+2000"),
       ""},
      {"t max",
       uri("fp=" + kFp + "&ep=1.2.3.4:5&n=" + kNonce +
           "&t=18446744073709551615"),
       ""},
      {"t negative", uri(valid_query() + "&t=-1"), "invalid expiry timestamp"},
      {"t empty", uri(valid_query() + "&t="), "invalid expiry timestamp"},
      {"t lone +", uri(valid_query() + "&t=+"), "invalid expiry timestamp"},
      {"t ++", uri(valid_query() + "&t=++1"), "invalid expiry timestamp"},
      {"t space", uri(valid_query() + "&t= 1"), "invalid expiry timestamp"},
      {"t overflow", uri(valid_query() + "&t=18446744073709551616"),
       "invalid expiry timestamp"},
      {"padded nonce", uri(valid_query() + "&n=" + kNonce + "=="),
       "invalid nonce encoding"},
      {"15-byte nonce", uri(valid_query() + "&n=AAAAAAAAAAAAAAAAAAAA"),
       "nonce must be 16 bytes"},
      {"empty nonce", uri(valid_query() + "&n="), "nonce must be 16 bytes"},
      {"empty fp", uri(valid_query() + "&fp="), "fingerprint must be 32 bytes"},
      {"fp with +", uri(valid_query() + "&fp=+" + kFp.substr(1)),
       "invalid fingerprint encoding"},
      {"first failing parameter decides", uri("n=&fp=&" + valid_query()),
       "nonce must be 16 bytes"},
      {"value split at first =", uri(valid_query() + "&t=1=2"),
       "invalid expiry timestamp"},
      {"missing fp and n", uri("ep=1.2.3.4:5&t=1"), "missing fp"},
      {"missing n", uri("fp=" + kFp + "&ep=1.2.3.4:5&t=1"), "missing n"},
      {"missing t", uri("fp=" + kFp + "&ep=1.2.3.4:5&n=" + kNonce),
       "missing t"},
      {"only empty ep", uri("fp=" + kFp + "&ep=&n=" + kNonce + "&t=1"),
       "missing endpoints"},
      {"no percent decoding", uri(valid_query() + "&ep=1.2.3.4%3A5"),
       "invalid endpoint: 1.2.3.4%3A5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed at time 1, so the cases with t=1 are not expired and can fail only for the reason
    // they name.
    auto r = parse_pairing_uri(c.text, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << error_text(r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, CryptoError::Kind::MalformedPairingUri);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Guards the table's own input: the 4 subtracted when at_limit is built is the length of "&ep=".
  // If that sum were off, the cases for 1024 and 1025 bytes would no longer sit on either side of
  // the limit.
  EXPECT_EQ(at_limit.size(), MAX_PAIRING_URI_LEN);
}

TEST(PairingOfferTest, RepeatedParametersReplaceExceptEndpoints) {
  // 43 letters "A" decode to 32 zero bytes, and the 22 in the query to 16, so the replaced values
  // can be compared with value-initialised arrays.
  const std::string other_fp(43, 'A');
  auto r =
      parse_pairing_uri(uri(valid_query() + "&fp=" + other_fp +
                            "&t=3000&n=AAAAAAAAAAAAAAAAAAAAAA" + "&ep=[::1]:7"),
                        2500);
  // The time 2500 lies after the first t=2000 and before the second t=3000, so success shows that
  // only the last t is judged.
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->fingerprint, Fingerprint{});
  EXPECT_EQ(r->nonce, PairingNonce{});
  EXPECT_EQ(r->expires_at, 3000u);
  // Endpoints are the exception: the second ep adds to the first, and the order of the text is
  // kept.
  ASSERT_EQ(r->endpoints.size(), 2u);
  EXPECT_EQ(r->endpoints[0].to_text(), "192.168.1.20:48291");
  EXPECT_EQ(r->endpoints[1].to_text(), "[::1]:7");

  // Expiry is judged after everything else, and t == now is still valid.
  EXPECT_TRUE(parse_pairing_uri(uri(valid_query()), 2000).has_value());
  auto late = parse_pairing_uri(uri(valid_query()), 2001);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), CryptoError::pairing_uri_expired(2000, 2001));
  // At time 99 this text has also expired (t=1), yet the missing fp is reported, because presence
  // is checked before expiry.
  EXPECT_EQ(error_text(parse_pairing_uri(uri("ep=1.2.3.4:5&t=1"), 99)),
            "malformed pairing URI: missing fp");
}

}  // namespace
}  // namespace core::crypto
