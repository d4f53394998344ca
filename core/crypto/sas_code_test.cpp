/*
 * Checks the code in two stages: fixed output bytes against expected digits and words, then the
 * whole derivation against values computed elsewhere. A failure in the second test alone points to
 * the HKDF inputs rather than the formatting.
 */
#include "core/crypto/sas_code.h"

#include <gtest/gtest.h>

#include <set>

namespace core::crypto {
namespace {

// Reads two hex digits per key byte, so `hex` needs 64 digits for a 32-byte key.
PeerPublicKey key_from_hex(std::string_view hex) {
  PeerPublicKey k;
  for (std::size_t i = 0; i < k.bytes.size(); ++i)
    k.bytes[i] = static_cast<std::uint8_t>(
        std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return k;
}

TEST(SasCodeTest, CodeAndWordsFromOutputBytes) {
  struct Case {
    std::array<std::uint8_t, 4> b;
    std::string_view code;
    std::string_view words;
  };
  const Case cases[] = {
      {{0xff, 0xff, 0, 31}, "5535", "amber-zephyr"},  // 65535 mod 10000
      {{0, 0, 1, 33}, "0000", "anchor-anchor"},       // 33 wraps onto 1
      {{0, 7, 32, 255}, "0007", "amber-zephyr"},
      {{0x27, 0x10, 2, 3}, "0000", "banjo-cactus"},  // exactly 10000
      {{0x27, 0x0f, 4, 5}, "9999", "cobalt-comet"},
  };
  for (const Case& c : cases) {
    const SasCode s = sas_code_from_output(c.b);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.words, c.words);
  }
  // A set drops duplicates, so a size of 32 proves that all words differ.
  EXPECT_EQ(
      std::set<std::string_view>(SAS_WORDS.begin(), SAS_WORDS.end()).size(),
      32u);
}

TEST(SasCodeTest, DerivationMatchesIndependentHkdf) {
  const auto p1 = key_from_hex(
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto p2 = key_from_hex(
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  std::array<std::uint8_t, 32> counting;
  for (std::size_t i = 0; i < counting.size(); ++i)
    counting[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 32> zeros{};
  std::array<std::uint8_t, 32> ones;
  ones.fill(0xff);
  // HKDF-SHA256 outputs computed with Python's hmac module.
  struct Case {
    const char* name;
    // A reference, so the arrays above must outlive the case table.
    const std::array<std::uint8_t, 32>& secret;
    PeerPublicKey desktop, phone;
    SasCode want;
  };
  // In the first case 0x3010 is 12304, which gives 2304; 0x94 is 148, or 20 mod 32, and 0x9a is
  // 154, or 26, which select "orbit" and "tundra". The swapped case keeps the secret and exchanges
  // the keys, so it fails if their order is ignored.
  const Case cases[] = {
      {"all zero",
       zeros,
       PeerPublicKey{},
       PeerPublicKey{},
       {"2304", "orbit-tundra"}},  // 30 10 94 9a
      {"counting", counting, p1, p2, {"0709", "harbor-dune"}},
      {"keys swapped", counting, p2, p1, {"5045", "falcon-walnut"}},
      {"all ones", ones, p1, p2, {"7476", "fern-nectar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derive_sas(c.secret, c.desktop, c.phone), c.want);
  }
}

}  // namespace
}  // namespace core::crypto
