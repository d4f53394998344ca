// The TLS 1.3 client and server configurations of the peer connections:
// the identity certificate, Ed25519 only, a client certificate always, ALPN
// "vantorelix/1", and the pin decision of PinnedPeerCertVerifier.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string_view>

#include "core/common/expected.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/crypto/pinned_peer_cert_verifier.h"

namespace core::crypto {

// The one application protocol both roles offer and require.
inline constexpr std::string_view PEER_ALPN = "vantorelix/1";

// GnuTLS credentials and priorities for one role, immutable once built and
// shared by every session of an endpoint (GnuTLS reads them concurrently).
// Sessions are set up by apply(); the caller owns the session, its pointer
// and its verify function, which must call verify_peer().
class TlsConfig {
 public:
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ~TlsConfig();

  bool is_server() const { return server_; }

  // Sets on `session` the credentials, the priorities (TLS 1.3 only, Ed25519
  // signatures only, no tickets, no middlebox compatibility mode), the
  // client-certificate demand on the server and the ALPN list (mandatory on
  // the server). Fails with TlsConfig and GnuTLS's text.
  [[nodiscard]] Expected<void, CryptoError> apply(
      gnutls_session_t session) const;

  // The pin decision, for the session's verify function once the peer's
  // certificates are in. Returns 0 to go on, or a negative GnuTLS error:
  // GNUTLS_E_NO_CERTIFICATE_FOUND (none shown),
  // GNUTLS_E_NO_APPLICATION_PROTOCOL (ALPN other than ours, or none), or
  // to_gnutls_error() of the certificate error.
  int verify_peer(gnutls_session_t session) const;

  const std::shared_ptr<PeerTrustStore>& trust_store() const {
    return verifier_->trust_store();
  }
  const PinnedPeerCertVerifier& verifier() const { return *verifier_; }

 private:
  friend Expected<std::shared_ptr<const TlsConfig>, CryptoError>
  client_tls_config(const DeviceIdentity&, std::shared_ptr<PeerTrustStore>);
  friend Expected<std::shared_ptr<const TlsConfig>, CryptoError>
  server_tls_config(const DeviceIdentity&, std::shared_ptr<PeerTrustStore>);
  static Expected<std::shared_ptr<const TlsConfig>, CryptoError> build(
      const DeviceIdentity& identity, std::shared_ptr<PeerTrustStore> store,
      bool server);
  TlsConfig(bool server, std::shared_ptr<const PinnedPeerCertVerifier> v)
      : server_(server), verifier_(std::move(v)) {}

  bool server_;
  std::shared_ptr<const PinnedPeerCertVerifier> verifier_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

// Returns the client (phone-side) configuration: a fresh identity
// certificate and a verifier that takes only pinned or pending desktop keys.
// Fails with Certificate (the certificate) or TlsConfig (GnuTLS's text).
[[nodiscard]] Expected<std::shared_ptr<const TlsConfig>, CryptoError>
client_tls_config(const DeviceIdentity& identity,
                  std::shared_ptr<PeerTrustStore> trust_store);

// Returns the server (desktop) configuration: a fresh identity certificate,
// client certificates demanded, and a verifier that also lets unknown phone
// keys through while the store's pairing switch is on. Fails as above.
[[nodiscard]] Expected<std::shared_ptr<const TlsConfig>, CryptoError>
server_tls_config(const DeviceIdentity& identity,
                  std::shared_ptr<PeerTrustStore> trust_store);

}  // namespace core::crypto
