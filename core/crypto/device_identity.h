// A device's long-lived Ed25519 identity, its SHA-256 fingerprint and the
// text forms shown to users and stored in files. Pure functions except
// generate_identity(), which draws from the system random source.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/crypto/crypto_error.h"

namespace core::crypto {

// The 32 raw bytes of an Ed25519 public key (RFC 8032).
struct PeerPublicKey {
  std::array<std::uint8_t, 32> bytes{};
  auto operator<=>(const PeerPublicKey&) const = default;
};

// SHA-256 of the 32 raw public-key bytes, nothing else hashed.
struct Fingerprint {
  std::array<std::uint8_t, 32> bytes{};
  auto operator<=>(const Fingerprint&) const = default;
};

// Diagnostic print: type name, field name and the bytes in hex.
std::ostream& operator<<(std::ostream& os, const PeerPublicKey& key);
std::ostream& operator<<(std::ostream& os, const Fingerprint& fp);

// The identity key pair: `pkcs8` is the private key document (see
// ed25519_pkcs8.h) and `public_key` the key carried in it. Read-only once
// made and shared by every task without locking. The document's bytes are
// overwritten with zeros before its memory is freed.
struct DeviceIdentity {
  std::vector<std::uint8_t> pkcs8;
  PeerPublicKey public_key;

  DeviceIdentity() = default;
  DeviceIdentity(const DeviceIdentity&) = default;
  DeviceIdentity(DeviceIdentity&&) noexcept = default;
  DeviceIdentity& operator=(const DeviceIdentity& other);
  DeviceIdentity& operator=(DeviceIdentity&& other) noexcept;
  ~DeviceIdentity();
};

// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

// Returns a new identity from 32 random bytes of the system source, passed
// through load_identity(). Fails with RandomFailure when the source fails.
[[nodiscard]] Expected<DeviceIdentity, CryptoError> generate_identity();

// Returns the identity in the document `pkcs8` (a copy of the bytes and the
// carried public key). Fails with InvalidKey and the reason when the document
// is not of the accepted form, carries no public key, or carries one other
// than the key that its seed derives.
[[nodiscard]] Expected<DeviceIdentity, CryptoError> load_identity(
    std::span<const std::uint8_t> pkcs8);

// Returns SHA-256 of the 32 key bytes.
Fingerprint fingerprint_of(const PeerPublicKey& key);
Fingerprint identity_fingerprint(const DeviceIdentity& identity);

// Returns the 43-character unpadded base64url text of the 32 bytes.
std::string fingerprint_text(const Fingerprint& fp);
std::string public_key_text(const PeerPublicKey& key);

// Returns the 12-character base64url text of the fingerprint's first 9
// bytes: the device id users see and trust entries are keyed by.
std::string short_device_id(const PeerPublicKey& key);
std::string identity_short_id(const DeviceIdentity& identity);

// Returns the fingerprint in `text`. Fails with MalformedPairingUri:
// "invalid fingerprint encoding" or "fingerprint must be 32 bytes".
[[nodiscard]] Expected<Fingerprint, CryptoError> parse_fingerprint_text(
    std::string_view text);

// Returns the key in `text`. Fails with InvalidKey:
// "invalid base64url public key" or "public key must be 32 bytes".
[[nodiscard]] Expected<PeerPublicKey, CryptoError> parse_public_key_text(
    std::string_view text);

}  // namespace core::crypto

template <>
struct std::hash<core::crypto::PeerPublicKey> {
  std::size_t operator()(const core::crypto::PeerPublicKey& k) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(
        reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()));
  }
};

template <>
struct std::hash<core::crypto::Fingerprint> {
  std::size_t operator()(const core::crypto::Fingerprint& f) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(
        reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()));
  }
};
