/*
 * Checks identities against known key pairs, then the certificate built from one of them. Key
 * documents are glued together from hex pieces by document(), so a test can swap one piece or one
 * byte and expect a particular reason. The known keys also tie the parts together: the same short
 * id appears in the text table and in the certificate's name. Only the generation test draws
 * random keys, so it compares properties and not fixed bytes.
 */
#include "core/crypto/device_identity.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/ed25519_pkcs8.h"
#include "core/crypto/identity_certificate.h"

namespace core::crypto {
namespace {

// Reads two digits per byte; an odd last digit is dropped without notice, so the constants need an
// even length.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(
        std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Works for both key and fingerprint, as each has a 32-byte array named bytes. The copy is not
// bounded, so the hex must not exceed 64 digits; shorter input leaves zeros at the end.
template <class T>
T value_from_hex(std::string_view hex) {
  T v;
  auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), v.bytes.begin());
  return v;
}

// RFC 8032 section 7.1, tests 1 and 2.
constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSeed2 =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kPub2 =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Joins the pieces without adjusting any length, so the second byte of head_hex must already count
// all that follows it. With kHeadV2 and kMidExplicit that is 14 + 32 + 5 + 32 = 83, or 0x53; a
// document that ends after the seed has 14 + 32 = 46, or 0x2e.
std::vector<std::uint8_t> document(std::string_view head_hex,
                                   std::string_view seed,
                                   std::string_view middle_hex,
                                   std::string_view pub) {
  std::string hex = std::string(head_hex) + std::string(seed) +
                    std::string(middle_hex) + std::string(pub);
  return from_hex(hex);
}

// These two pieces are 16 and 5 bytes long. The seed therefore starts at offset 16, the middle at
// 48 and the public key at 53, which the byte offsets in the refusal cases rely on.
constexpr std::string_view kHeadV2 = "3053020101300506032b657004220420";
constexpr std::string_view kMidExplicit = "a123032100";

// One public key and the texts it must produce. Hex fields have 64 digits, the two long texts 43
// characters, and short_id is the first 12 characters of fingerprint_text.
struct TextCase {
  std::string_view name;
  std::string_view public_key_hex;
  std::string_view key_text;
  std::string_view fingerprint_hex;
  std::string_view fingerprint_text;
  std::string_view short_id;
};
// Digests and texts computed independently (hashlib, base64).
const TextCase kTextCases[] = {
    {"zero key",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
     "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925",
     "Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU", "Zmh6rfhivXds"},
    {"rfc8032 test 1", kPub1, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",
     "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",
     "If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk", "If4x36FUomFi"},
    {"rfc8032 test 2", kPub2, "PUAXw-hDiVqStwqnTRt-vJyYLM8uxJaMwM1V8Sr0Zgw",
     "39f713d0a644253f04529421b9f51b9b08979d08295959c4f3990ee617f5139f",
     "OfcT0KZEJT8EUpQhufUbmwiXnQgpWVnE85kO5hf1E58", "OfcT0KZEJT8E"},
};

// Each row is run in both directions, so an encoder and a parser that shared one mistake would
// still disagree with the fixed texts.
TEST(DeviceIdentityTest, FingerprintsAndTextsOfKnownKeys) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    const auto key = value_from_hex<PeerPublicKey>(c.public_key_hex);
    const Fingerprint fp = fingerprint_of(key);
    EXPECT_EQ(fp, value_from_hex<Fingerprint>(c.fingerprint_hex));
    EXPECT_EQ(public_key_text(key), c.key_text);
    EXPECT_EQ(fingerprint_text(fp), c.fingerprint_text);
    EXPECT_EQ(short_device_id(key), c.short_id);
    EXPECT_EQ(fingerprint_text(fp).substr(0, 12), short_device_id(key));
    EXPECT_EQ(parse_public_key_text(c.key_text).value(), key);
    EXPECT_EQ(parse_fingerprint_text(c.fingerprint_text).value(), fp);
  }
}

TEST(DeviceIdentityTest, TextParsersRejectWithTheirOwnErrors) {
  const std::string valid = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string name;
    std::string text;
    std::string fingerprint_error;  // MalformedPairingUri message
    std::string key_error;          // InvalidKey message
  };
  // The parsers test encoding before length, which decides the expected message. 43 characters
  // carry 258 bits, 2 more than 32 bytes need, and a final B sets one of those spare bits, so it
  // is an encoding error. 42 characters give 31 bytes and 44 give 33, both decodable but the wrong
  // size. Empty text decodes to zero bytes, so it too fails on length.
  const Case cases[] = {
      {"padded", valid + "=", "invalid fingerprint encoding",
       "invalid base64url public key"},
      {"standard alphabet +", "+" + valid.substr(1),
       "invalid fingerprint encoding", "invalid base64url public key"},
      {"standard alphabet /", valid.substr(1) + "/",
       "invalid fingerprint encoding", "invalid base64url public key"},
      {"space", " " + valid, "invalid fingerprint encoding",
       "invalid base64url public key"},
      {"non-zero trailing bits", valid.substr(0, 42) + "B",
       "invalid fingerprint encoding", "invalid base64url public key"},
      {"31 bytes", std::string(42, 'A'), "fingerprint must be 32 bytes",
       "public key must be 32 bytes"},
      {"33 bytes", std::string(44, 'A'), "fingerprint must be 32 bytes",
       "public key must be 32 bytes"},
      {"empty", "", "fingerprint must be 32 bytes",
       "public key must be 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = parse_fingerprint_text(c.text);
    ASSERT_FALSE(fp.has_value());
    // Comparing the full text covers the error kind as well as the message, since each kind has
    // its own prefix.
    EXPECT_EQ(to_text(fp.error()),
              to_text(CryptoError::malformed_pairing_uri(c.fingerprint_error)));
    auto key = parse_public_key_text(c.text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(to_text(key.error()),
              to_text(CryptoError::invalid_key(c.key_error)));
  }
}

// Eight rounds of 32 bytes cover 0 to 255 once each: the last byte of the last round is 7 * 32 +
// 31 = 255.
TEST(DeviceIdentityTest, TextFormRoundTripsEveryByteValue) {
  PeerPublicKey key;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < key.bytes.size(); ++i)
      key.bytes[i] = static_cast<std::uint8_t>(round * 32 + i);
    const std::string text = public_key_text(key);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(parse_public_key_text(text).value(), key);
    Fingerprint fp;
    // Copied rather than hashed, so the fingerprint text is tested over the same byte values as
    // the key text.
    fp.bytes = key.bytes;
    EXPECT_EQ(parse_fingerprint_text(fingerprint_text(fp)).value(), fp);
  }
}

TEST(DeviceIdentityTest, LoadsTheKnownDocumentInBothTaggings) {
  const auto want = value_from_hex<PeerPublicKey>(kPub1);
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> doc;
  };
  const Case cases[] = {
      {"constructed [1]", document(kHeadV2, kSeed1, kMidExplicit, kPub1)},
      {"implicit [1]",
       document("3051020101300506032b657004220420", kSeed1, "812100", kPub1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = load_identity(c.doc);
    ASSERT_TRUE(id.has_value()) << to_text(id.error());
    EXPECT_EQ(id->public_key, want);
    // The identity keeps the document as it was given; the implicit form is not rewritten into the
    // constructed one.
    EXPECT_EQ(id->pkcs8, c.doc);
  }
  // What we write is the constructed form, byte for byte.
  const auto seed = from_hex(kSeed1);
  const auto pub = from_hex(kPub1);
  EXPECT_EQ(
      encode_ed25519_pkcs8(std::span<const std::uint8_t, 32>(seed.data(), 32),
                           std::span<const std::uint8_t, 32>(pub.data(), 32)),
      cases[0].doc);
}

TEST(DeviceIdentityTest, RefusesDocumentsOutsideTheForm) {
  const auto good = document(kHeadV2, kSeed1, kMidExplicit, kPub1);
  // Works on a copy, so the cases stay independent and good remains valid for the next one.
  auto with_byte = [&](std::size_t i, std::uint8_t v) {
    auto d = good;
    d[i] = v;
    return d;
  };
  auto trailing = good;
  trailing.push_back(0);
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> doc;
    std::string_view reason;
  };
  // load_identity() passes the decoder's reason on unchanged and adds only the mismatch reason
  // itself. The truncated case still announces 83 bytes while 82 follow. Offset 52 is the last
  // byte of the middle piece, 16 + 32 + 4, just before the public key.
  const Case cases[] = {
      {"empty", {}, "empty key document"},
      {"version 1 without public key",
       document("302e020100300506032b657004220420", kSeed1, "", ""),
       "key document carries no public key"},
      {"v2 without public key",
       document("302e020101300506032b657004220420", kSeed1, "", ""),
       "key document carries no public key"},
      {"mismatched public key", document(kHeadV2, kSeed1, kMidExplicit, kPub2),
       "public key does not match private key"},
      {"X25519 oid", with_byte(11, 0x6e), "not an Ed25519 key"},
      {"version 2 number", with_byte(4, 0x02), "unsupported PKCS#8 version"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1),
       "truncated DER element"},
      {"trailing byte", trailing, "trailing bytes after the key document"},
      {"unused bits in key", with_byte(52, 0x01),
       "public key must be 32 bytes"},
      {"not a sequence", with_byte(0, 0x31), "expected a DER SEQUENCE"},
      {"non-minimal length",
       [&] {
         auto d = good;
         // Writes the same length, 0x53, in the long form. Values below 0x80 must use the
         // single-byte form, so the reader refuses it although the length itself is right.
         d[1] = 0x81;
         d.insert(d.begin() + 2, 0x53);
         return d;
       }(),
       "non-minimal DER length"},
      {"attributes",
       document("3055020101300506032b657004220420", kSeed1, "a000a123032100",
                kPub1),
       "key attributes are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = load_identity(c.doc);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(to_text(id.error()),
              to_text(CryptoError::invalid_key(std::string(c.reason))));
  }
}

TEST(DeviceIdentityTest, GeneratedIdentityReloadsWithTheSameKey) {
  auto a = generate_identity();
  auto b = generate_identity();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(a->public_key, b->public_key);
  // 16 + 32 + 5 + 32 bytes: head, seed, middle and public key of the constructed form.
  EXPECT_EQ(a->pkcs8.size(), 85u);
  auto again = load_identity(a->pkcs8);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key, a->public_key);
  EXPECT_EQ(identity_short_id(*a), short_device_id(a->public_key));
}

// The known key contains bytes such as 01, 0a and 07, so the match also proves that leading zeros
// are printed and digits are lower case.
TEST(DeviceIdentityTest, DiagnosticPrintNamesTypeAndField) {
  std::ostringstream os;
  os << value_from_hex<PeerPublicKey>(kPub1) << " "
     << fingerprint_of(PeerPublicKey{});
  EXPECT_EQ(os.str(), "PeerPublicKey { bytes: " + std::string(kPub1) +
                          " } Fingerprint { bytes: "
                          "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a"
                          "591d0d5f2925 }");
}

// Builds two certificates from one identity: the private key document must be carried over
// unchanged, while the certificates themselves must differ.
TEST(IdentityCertificateTest, CertificateWrapsTheIdentityKeyAndName) {
  auto id = load_identity(document(kHeadV2, kSeed1, kMidExplicit, kPub1));
  ASSERT_TRUE(id.has_value());
  auto first = build_identity_certificate(*id);
  auto second = build_identity_certificate(*id);
  ASSERT_TRUE(first.has_value()) << to_text(first.error());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->private_key_pkcs8, id->pkcs8);
  EXPECT_NE(first->certificate_der, second->certificate_der);  // fresh serial

  for (const auto* cert : {&*first, &*second}) {
    gnutls_x509_crt_t raw;
    ASSERT_EQ(gnutls_x509_crt_init(&raw), 0);
    X509Crt crt(raw);
    const gnutls_datum_t der{
        const_cast<std::uint8_t*>(cert->certificate_der.data()),
        static_cast<unsigned>(cert->certificate_der.size())};
    ASSERT_EQ(gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER), 0);
    char name[128];
    // In and out: the call reads the buffer's capacity here and leaves the name's length, so it is
    // set again before the next query.
    std::size_t size = sizeof name;
    unsigned critical = 0;
    ASSERT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.get(), 0, name, &size,
                                                   &critical),
              GNUTLS_SAN_DNSNAME);
    // The first label is the short id of RFC test key 1, as listed in kTextCases.
    EXPECT_EQ(std::string(name, size), "If4x36FUomFi.vantorelix.local");
    size = sizeof name;
    // A negative result at index 1 shows that the certificate carries exactly one alternative
    // name.
    EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt.get(), 1, name, &size,
                                                   &critical),
              0);
    // Self-signed by the identity key.
    unsigned status = 0;
    // raw is the handle that crt was made from, so the certificate is its own sole trusted issuer
    // here. The call can return 0 for a certificate it does not accept; the verdict is in status,
    // hence the second check.
    EXPECT_EQ(gnutls_x509_crt_verify(crt.get(), &raw, 1, 0, &status), 0);
    EXPECT_EQ(status, 0u);
  }
}

TEST(IdentityCertificateTest, SigningKeyRefusesABrokenDocument) {
  auto key = import_signing_key(from_hex("3000"));
  ASSERT_FALSE(key.has_value());
  // This document decodes, but kPub2 belongs to kSeed2, so importing it must fail on the key pair
  // and not on the layout.
  auto mismatched =
      import_signing_key(document(kHeadV2, kSeed1, kMidExplicit, kPub2));
  EXPECT_FALSE(mismatched.has_value());
}

}  // namespace
}  // namespace core::crypto
