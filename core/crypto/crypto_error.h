// The one error type of identity, certificates, TLS configurations and
// pairing offers, with its fixed texts.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>

namespace core::crypto {

struct CryptoError {
  enum class Kind {
    RandomFailure,        // message: the random source's / key generator's text
    InvalidKey,           // message: the key parser's reason
    Certificate,          // message: the certificate builder's text
    MalformedPairingUri,  // message: which check failed
    PairingUriExpired,    // expires_at, now
    NonceRejected,        // nothing
    TlsConfig,            // message: the TLS layer's text
  };
  Kind kind;
  std::string message;
  std::uint64_t expires_at = 0;
  std::uint64_t now = 0;

  static CryptoError make(Kind k, std::string m = {}, std::uint64_t exp = 0,
                          std::uint64_t now = 0) {
    CryptoError e{};
    e.kind = k;
    e.message = std::move(m);
    e.expires_at = exp;
    e.now = now;
    return e;
  }
  static CryptoError random_failure(std::string m) {
    return make(Kind::RandomFailure, std::move(m));
  }
  static CryptoError invalid_key(std::string m) {
    return make(Kind::InvalidKey, std::move(m));
  }
  static CryptoError certificate(std::string m) {
    return make(Kind::Certificate, std::move(m));
  }
  static CryptoError malformed_pairing_uri(std::string m) {
    return make(Kind::MalformedPairingUri, std::move(m));
  }
  static CryptoError pairing_uri_expired(std::uint64_t expires_at,
                                         std::uint64_t now) {
    return make(Kind::PairingUriExpired, {}, expires_at, now);
  }
  static CryptoError nonce_rejected() { return make(Kind::NonceRejected); }
  static CryptoError tls_config(std::string m) {
    return make(Kind::TlsConfig, std::move(m));
  }

  bool operator==(const CryptoError&) const = default;
};

inline std::string to_text(const CryptoError& e) {
  switch (e.kind) {
    case CryptoError::Kind::RandomFailure:
      return "failed to generate cryptographic key or randomness: " +
             e.message;
    case CryptoError::Kind::InvalidKey:
      return "invalid PKCS#8 identity key: " + e.message;
    case CryptoError::Kind::Certificate:
      return "failed to construct self-signed Ed25519 certificate: " +
             e.message;
    case CryptoError::Kind::MalformedPairingUri:
      return "malformed pairing URI: " + e.message;
    case CryptoError::Kind::PairingUriExpired:
      return fmt::format("pairing URI expired (exp={}, now={})", e.expires_at,
                         e.now);
    case CryptoError::Kind::NonceRejected:
      return "pairing nonce rejected (unknown, expired, or already used)";
    case CryptoError::Kind::TlsConfig:
      return "TLS configuration error: " + e.message;
  }
  return {};
}

// The display text callers hand to the UI.
inline std::string fmt_crypto_error(const CryptoError& e) { return to_text(e); }

}  // namespace core::crypto
