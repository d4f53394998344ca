/*
 * Writes and reads the DER bytes of an Ed25519 key pair. Both key sizes are fixed, so the encoder
 * only sets the two keys between constant headers. The decoder goes down the nesting with a
 * separate DerReader for each level and checks that nothing is left over at that level, so padding
 * or extra fields cannot hide inside a wrapper. The keys go into the caller's struct as they are
 * found, before the last checks, so its contents count only when the call succeeds.
 */
#include "core/crypto/ed25519_pkcs8.h"

#include <algorithm>

#include "core/crypto/der_reader.h"

namespace core::crypto {
namespace {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagOid = 0x06;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagPublicKeyExplicit = 0xa1;
constexpr std::uint8_t kTagPublicKeyImplicit = 0x81;

// 1.3.101.112, id-Ed25519 (RFC 8410).
constexpr std::array<std::uint8_t, 3> kEd25519Oid = {0x2b, 0x65, 0x70};

}  // namespace

std::vector<std::uint8_t> encode_ed25519_pkcs8(
    std::span<const std::uint8_t, ED25519_KEY_LEN> seed,
    std::span<const std::uint8_t, ED25519_KEY_LEN> public_key) {
  // The outer length 0x53 is 83: 3 bytes of version, 7 of algorithm, 4 + 32 of private key and 5 +
  // 32 of public key. A change to any part must be carried into this byte.
  static constexpr std::uint8_t kHead[] = {0x30, 0x53, 0x02, 0x01, 0x01, 0x30,
                                           0x05, 0x06, 0x03, 0x2b, 0x65, 0x70,
                                           0x04, 0x22, 0x04, 0x20};
  // 0x21 is 33, the unused-bits byte (00) plus the 32 key bytes; 0x23 is 35, which adds the BIT
  // STRING's own tag and length.
  static constexpr std::uint8_t kMiddle[] = {0xa1, 0x23, 0x03, 0x21, 0x00};
  std::vector<std::uint8_t> out;
  out.reserve(sizeof kHead + seed.size() + sizeof kMiddle + public_key.size());
  out.insert(out.end(), std::begin(kHead), std::end(kHead));
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), std::begin(kMiddle), std::end(kMiddle));
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

Expected<void, std::string> decode_ed25519_pkcs8(
    std::span<const std::uint8_t> der, Ed25519KeyParts& parts) {
  if (der.empty()) return unexpected(std::string("empty key document"));
  DerReader outer(der);
  auto doc = outer.expect(kTagSequence, "a DER SEQUENCE");
  if (!doc) return unexpected(doc.error());
  if (!outer.empty())
    return unexpected(std::string("trailing bytes after the key document"));

  DerReader r(*doc);
  auto version = r.expect(kTagInteger, "a version INTEGER");
  if (!version) return unexpected(version.error());
  // The size is tested first so that an empty body is never indexed. Value 0 passes here only to
  // get its own message below.
  if (version->size() != 1 || (*version)[0] > 1)
    return unexpected(std::string("unsupported PKCS#8 version"));
  if ((*version)[0] == 0)
    return unexpected(std::string("key document carries no public key"));

  auto algorithm = r.expect(kTagSequence, "an AlgorithmIdentifier");
  if (!algorithm) return unexpected(algorithm.error());
  {
    DerReader a(*algorithm);
    auto oid = a.expect(kTagOid, "an algorithm OID");
    if (!oid) return unexpected(oid.error());
    // The four-iterator form compares the lengths too, so a shorter or longer OID is unequal and
    // nothing is read past either end.
    if (!std::equal(oid->begin(), oid->end(), kEd25519Oid.begin(),
                    kEd25519Oid.end()))
      return unexpected(std::string("not an Ed25519 key"));
    if (!a.empty())
      return unexpected(std::string("Ed25519 algorithm takes no parameters"));
  }

  // The seed sits in two OCTET STRINGs, 04 22 around 04 20, so the body is opened by a second
  // reader.
  auto wrapped = r.expect(kTagOctetString, "a private key OCTET STRING");
  if (!wrapped) return unexpected(wrapped.error());
  {
    DerReader p(*wrapped);
    auto seed = p.expect(kTagOctetString, "a CurvePrivateKey OCTET STRING");
    if (!seed) return unexpected(seed.error());
    if (!p.empty() || seed->size() != ED25519_KEY_LEN)
      return unexpected(std::string("private key must be 32 bytes"));
    std::copy(seed->begin(), seed->end(), parts.seed.begin());
  }

  // Attributes come between the private and the public key. Testing for their tag here gives them
  // their own message instead of "expected the public key field".
  if (r.peek_tag() == std::uint8_t{0xa0})
    return unexpected(std::string("key attributes are not supported"));
  if (r.empty())
    return unexpected(std::string("key document carries no public key"));
  auto pub = r.next();
  if (!pub) return unexpected(pub.error());
  std::span<const std::uint8_t> bits;
  // Both branches leave the same thing in `bits`: the unused-bits byte, then the key. The implicit
  // tag takes the place of the BIT STRING's tag, so there is no inner header to read.
  if (pub->tag == kTagPublicKeyImplicit) {
    bits = pub->body;
  } else if (pub->tag == kTagPublicKeyExplicit) {
    DerReader w(pub->body);
    auto b = w.expect(kTagBitString, "a public key BIT STRING");
    if (!b) return unexpected(b.error());
    if (!w.empty())
      return unexpected(std::string("trailing bytes after the public key"));
    bits = *b;
  } else {
    return unexpected(std::string("expected the public key field"));
  }
  // 33 bytes are needed, and the size test guards bits[0]. A nonzero first byte would mean that
  // the last key byte is not fully used.
  if (bits.size() != 1 + ED25519_KEY_LEN || bits[0] != 0)
    return unexpected(std::string("public key must be 32 bytes"));
  std::copy(bits.begin() + 1, bits.end(), parts.public_key.begin());
  if (!r.empty())
    return unexpected(std::string("trailing bytes after the public key"));
  return {};
}

}  // namespace core::crypto
