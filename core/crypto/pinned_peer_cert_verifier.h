// Reading the Ed25519 key out of a peer's certificate and the pin decision
// that both TLS roles take on it. No authorities: only the key counts.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>

#include "core/common/expected.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"

namespace core::crypto {

// The TLS layer's standard certificate errors, as the pin check uses them.
enum class CertificateError {
  // Not a DER X.509 certificate, or an Ed25519 key that is not 32 bytes.
  BadEncoding,
  // The subject key is not Ed25519.
  BadSignature,
  // The key is neither pinned nor pending (nor let in by pairing).
  UnknownIssuer,
};

std::string_view to_text(CertificateError e);

// Returns the GnuTLS error a verify function hands back for `e`.
int to_gnutls_error(CertificateError e);

// Returns the 32-byte subject key of the DER certificate `der`. Only the key
// is read: the certificate's signature, names, dates and extensions are not.
// Fails with BadEncoding (unparsable, or key not 32 bytes) or BadSignature
// (algorithm other than 1.3.101.112).
[[nodiscard]] Expected<PeerPublicKey, CertificateError> certificate_public_key(
    std::span<const std::uint8_t> der);

// The pin check of one TLS configuration, shared with it by reference count.
// Called on handshake threads; the state it reads is the store's.
class PinnedPeerCertVerifier {
 public:
  PinnedPeerCertVerifier(std::shared_ptr<PeerTrustStore> trust_store,
                         bool allow_unpinned_when_pairing);
  PinnedPeerCertVerifier(const PinnedPeerCertVerifier&) = delete;
  PinnedPeerCertVerifier& operator=(const PinnedPeerCertVerifier&) = delete;

  // Checks a server's end-entity certificate (client role): its key must be
  // pinned or pending (a pending entry is used up). Intermediates, the server
  // name and the time are not looked at.
  [[nodiscard]] Expected<void, CertificateError> verify_server_certificate(
      std::span<const std::uint8_t> end_entity_der) const;

  // Checks a client's end-entity certificate (server role): its key must be
  // pinned or pending, or the pairing switch must be on while this verifier
  // allows unpinned keys when pairing.
  [[nodiscard]] Expected<void, CertificateError> verify_client_certificate(
      std::span<const std::uint8_t> end_entity_der) const;

  const std::shared_ptr<PeerTrustStore>& trust_store() const {
    return trust_store_;
  }
  bool allow_unpinned_when_pairing() const {
    return allow_unpinned_when_pairing_;
  }

 private:
  std::shared_ptr<PeerTrustStore> trust_store_;
  bool allow_unpinned_when_pairing_;
};

// Diagnostic print: type name, field names and values.
std::ostream& operator<<(std::ostream& os, const PinnedPeerCertVerifier& v);

}  // namespace core::crypto
