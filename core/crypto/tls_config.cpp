/*
 * Builds the TLS settings for one role and applies them to GnuTLS sessions. `build` creates the
 * identity certificate, the pin verifier, the priorities and the credentials once, and the
 * resulting const object can serve many sessions. For each session, `apply` comes before the
 * handshake and `verify_peer` judges the certificate the peer sent. The `server_` flag steers
 * both, from requesting a client certificate to choosing the pin rule.
 */
#include "core/crypto/tls_config.h"

#include <gnutls/x509.h>

#include <string>

#include "core/crypto/identity_certificate.h"

namespace core::crypto {

namespace {

// No tickets: a resumed session would skip the certificate and so the pin
// check. QUIC forbids the compatibility mode's fake change_cipher_spec.
constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%NO_TICKETS:%DISABLE_TLS13_COMPAT_MODE";

CryptoError tls_error(int rc) {
  return CryptoError::tls_config(gnutls_strerror(rc));
}

}  // namespace

Expected<std::shared_ptr<const TlsConfig>, CryptoError> TlsConfig::build(
    const DeviceIdentity& identity, std::shared_ptr<PeerTrustStore> store,
    bool server) {
  auto cert = build_identity_certificate(identity);
  if (!cert) return unexpected(cert.error());

  // `server` doubles as the permission to admit unpinned keys during pairing, so a client
  // configuration never has it.
  auto verifier =
      std::make_shared<const PinnedPeerCertVerifier>(std::move(store), server);
  std::shared_ptr<TlsConfig> config(new TlsConfig(server, std::move(verifier)));

  // From here on, an early return destroys `config`, whose destructor frees whatever had been
  // allocated so far.
  if (int rc = gnutls_priority_init2(&config->priority_, kPriority, nullptr, 0);
      rc < 0)
    return unexpected(tls_error(rc));
  if (int rc = gnutls_certificate_allocate_credentials(&config->credentials_);
      rc < 0)
    return unexpected(tls_error(rc));

  auto key = import_signing_key(cert->private_key_pkcs8);
  if (!key) return unexpected(CryptoError::tls_config(key.error()));
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0)
    return unexpected(tls_error(rc));
  // `crt` takes charge of the handle, while `raw` still names it for the one-element chain passed
  // below.
  X509Crt crt(raw);
  const gnutls_datum_t der{cert->certificate_der.data(),
                           static_cast<unsigned>(cert->certificate_der.size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER);
      rc < 0)
    return unexpected(tls_error(rc));
  // GnuTLS copies both; ours are released (and the key cleared) on return.
  if (int rc = gnutls_certificate_set_x509_key(config->credentials_, &raw, 1,
                                               key->get());
      rc < 0)
    return unexpected(tls_error(rc));
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

// GnuTLS sessions keep a pointer to the credentials rather than a copy, so this object must
// outlive each session it was applied to.
TlsConfig::~TlsConfig() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (priority_) gnutls_priority_deinit(priority_);
}

Expected<void, CryptoError> TlsConfig::apply(gnutls_session_t session) const {
  if (int rc = gnutls_priority_set(session, priority_); rc < 0)
    return unexpected(tls_error(rc));
  if (int rc =
          gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
      rc < 0)
    return unexpected(tls_error(rc));
  // A GnuTLS server does not ask for a client certificate by default. Requiring one makes a client
  // without it fail, so there is a key to check.
  if (server_)
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // The cast is needed because the datum type has a non-const pointer; the name is only read.
  const gnutls_datum_t alpn{
      reinterpret_cast<unsigned char*>(const_cast<char*>(PEER_ALPN.data())),
      static_cast<unsigned>(PEER_ALPN.size())};
  // A server refuses a client that offers no matching protocol. The client sets no such flag and
  // relies on the check in `verify_peer`.
  if (int rc = gnutls_alpn_set_protocols(session, &alpn, 1,
                                         server_ ? GNUTLS_ALPN_MANDATORY : 0);
      rc < 0)
    return unexpected(tls_error(rc));
  return {};
}

// Returns 0 to accept and a negative GnuTLS code to refuse. Call it once per handshake, since
// acceptance may use up a pending fingerprint.
int TlsConfig::verify_peer(gnutls_session_t session) const {
  // Both roles see the peer's certificate after the ALPN choice is known, so
  // a peer without our protocol never reaches the pin check.
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) < 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data),
                       selected.size) != PEER_ALPN)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;

  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  // Without this check, reading the first chain entry below would have nothing to read.
  if (chain == nullptr || count == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  // The peer's own certificate comes first in the chain. The span refers to the session's memory
  // and copies nothing.
  const std::span<const std::uint8_t> end_entity(chain[0].data, chain[0].size);
  // `server_` is our own role, so the check chosen is for the opposite one: a server judges client
  // certificates.
  auto verdict = server_ ? verifier_->verify_client_certificate(end_entity)
                         : verifier_->verify_server_certificate(end_entity);
  return verdict ? 0 : to_gnutls_error(verdict.error());
}

Expected<std::shared_ptr<const TlsConfig>, CryptoError> client_tls_config(
    const DeviceIdentity& identity, std::shared_ptr<PeerTrustStore> store) {
  return TlsConfig::build(identity, std::move(store), false);
}

Expected<std::shared_ptr<const TlsConfig>, CryptoError> server_tls_config(
    const DeviceIdentity& identity, std::shared_ptr<PeerTrustStore> store) {
  return TlsConfig::build(identity, std::move(store), true);
}

}  // namespace core::crypto
