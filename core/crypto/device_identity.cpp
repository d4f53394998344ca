/*
 * Makes, loads and names Ed25519 identities. A new identity is a random seed encoded as a key
 * document and then read back through load_identity(), so generated and stored keys pass the same
 * checks. Fingerprints hash the raw public key, and the text forms are base64url of the key, the
 * fingerprint or its first bytes. Seeds and documents held here are wiped when they go out of use,
 * on failure paths too.
 */
#include "core/crypto/device_identity.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <utility>

#include "core/common/base64url.h"
#include "core/crypto/ed25519_pkcs8.h"

namespace core::crypto {
namespace {

void write_hex(std::ostream& os, std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) os << kHex[b >> 4] << kHex[b & 0x0f];
}

// Clears the seed on every way out of a scope.
struct WipeOnExit {
  // A view, not an owner: declare the guard after the array it covers, so that it is destroyed
  // first and wipes live memory.
  std::span<std::uint8_t> bytes;
  ~WipeOnExit() { wipe_bytes(bytes); }
};

}  // namespace

std::ostream& operator<<(std::ostream& os, const PeerPublicKey& key) {
  os << "PeerPublicKey { bytes: ";
  write_hex(os, key.bytes);
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const Fingerprint& fp) {
  os << "Fingerprint { bytes: ";
  write_hex(os, fp.bytes);
  return os << " }";
}

void wipe_bytes(std::span<std::uint8_t> bytes) noexcept {
  // Default-made and moved-from identities come here with an empty vector, whose data pointer may
  // be null.
  if (!bytes.empty()) gnutls_memset(bytes.data(), 0, bytes.size());
}

DeviceIdentity& DeviceIdentity::operator=(const DeviceIdentity& other) {
  if (this != &other) {
    // Vector assignment may free the old buffer or overwrite only part of it, so the old key has
    // to be cleared first. The self-assignment test above keeps this from erasing the key being
    // copied.
    wipe_bytes(pkcs8);
    pkcs8 = other.pkcs8;
    public_key = other.public_key;
  }
  return *this;
}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
  if (this != &other) {
    wipe_bytes(pkcs8);
    pkcs8 = std::move(other.pkcs8);
    // Leaves the source without a document, so its destructor has nothing to wipe; its public key
    // stays as it was.
    other.pkcs8.clear();
    public_key = other.public_key;
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() { wipe_bytes(pkcs8); }

Expected<DeviceIdentity, CryptoError> generate_identity() {
  Ed25519KeyParts parts;
  WipeOnExit wipe{parts.seed};
  const int rc =
      gnutls_rnd(GNUTLS_RND_KEY, parts.seed.data(), parts.seed.size());
  if (rc < 0)
    return unexpected(CryptoError::random_failure(gnutls_strerror(rc)));
  ed25519_sha512_public_key(parts.public_key.data(), parts.seed.data());
  std::vector<std::uint8_t> doc =
      encode_ed25519_pkcs8(parts.seed, parts.public_key);
  auto identity = load_identity(doc);
  // The identity holds its own copy of the document, so this buffer is wiped whether or not
  // loading succeeded.
  wipe_bytes(doc);
  return identity;
}

Expected<DeviceIdentity, CryptoError> load_identity(
    std::span<const std::uint8_t> pkcs8) {
  Ed25519KeyParts parts;
  WipeOnExit wipe{parts.seed};
  if (auto ok = decode_ed25519_pkcs8(pkcs8, parts); !ok)
    return unexpected(CryptoError::invalid_key(ok.error()));
  std::array<std::uint8_t, ED25519_KEY_LEN> derived{};
  ed25519_sha512_public_key(derived.data(), parts.seed.data());
  // The carried key is compared with the one derived from the seed, so an identity cannot show a
  // public key that its private half does not match.
  if (derived != parts.public_key)
    return unexpected(
        CryptoError::invalid_key("public key does not match private key"));
  DeviceIdentity identity;
  identity.pkcs8.assign(pkcs8.begin(), pkcs8.end());
  identity.public_key.bytes = parts.public_key;
  return identity;
}

Fingerprint fingerprint_of(const PeerPublicKey& key) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, key.bytes.size(), key.bytes.data());
  Fingerprint fp;
  sha256_digest(&ctx, fp.bytes.size(), fp.bytes.data());
  return fp;
}

Fingerprint identity_fingerprint(const DeviceIdentity& identity) {
  return fingerprint_of(identity.public_key);
}

std::string fingerprint_text(const Fingerprint& fp) {
  return base64url_encode(fp.bytes);
}

std::string public_key_text(const PeerPublicKey& key) {
  return base64url_encode(key.bytes);
}

std::string short_device_id(const PeerPublicKey& key) {
  const Fingerprint fp = fingerprint_of(key);
  // Nine bytes are 72 bits, exactly 12 base64url characters, so the id equals the first 12
  // characters of fingerprint_text(). A length not divisible by 3 would break that match in the
  // last character.
  return base64url_encode(std::span<const std::uint8_t>(fp.bytes).first(9));
}

std::string identity_short_id(const DeviceIdentity& identity) {
  return short_device_id(identity.public_key);
}

Expected<Fingerprint, CryptoError> parse_fingerprint_text(
    std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes)
    return unexpected(
        CryptoError::malformed_pairing_uri("invalid fingerprint encoding"));
  // std::copy below has no bound of its own and writes into a 32-byte array, so the size must be
  // settled first.
  if (bytes->size() != 32)
    return unexpected(
        CryptoError::malformed_pairing_uri("fingerprint must be 32 bytes"));
  Fingerprint fp;
  std::copy(bytes->begin(), bytes->end(), fp.bytes.begin());
  return fp;
}

Expected<PeerPublicKey, CryptoError> parse_public_key_text(
    std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes)
    return unexpected(CryptoError::invalid_key("invalid base64url public key"));
  if (bytes->size() != 32)
    return unexpected(CryptoError::invalid_key("public key must be 32 bytes"));
  PeerPublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return key;
}

}  // namespace core::crypto
