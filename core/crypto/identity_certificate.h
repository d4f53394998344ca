// The self-signed X.509 certificate that wraps an identity key for TLS, and
// the GnuTLS signing key made from an identity document. Peers read only the
// key out of the certificate; names, dates and the signature are not judged.
#pragma once

#include <gnutls/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/crypto/crypto_error.h"
#include "core/crypto/device_identity.h"

namespace core::crypto {

// The pseudo-domain that ends every certificate's DNS name
// ("<short device id>.vantorelix.local"); the fixed TLS server name of a
// connect lies under it too.
inline constexpr std::string_view PEER_PSEUDO_DOMAIN = "vantorelix.local";

struct X509PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const {
    gnutls_x509_privkey_deinit(key);
  }
};
// GnuTLS clears the key material when the key is released.
using X509Privkey =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>,
                    X509PrivkeyDeleter>;

struct X509CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using X509Crt =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, X509CrtDeleter>;

// The certificate (DER) and the key for TLS: a copy of the identity's
// document, wiped on destruction like the identity's own.
struct IdentityCertificate {
  std::vector<std::uint8_t> certificate_der;
  std::vector<std::uint8_t> private_key_pkcs8;

  IdentityCertificate() = default;
  IdentityCertificate(const IdentityCertificate&) = default;
  IdentityCertificate(IdentityCertificate&&) noexcept = default;
  IdentityCertificate& operator=(const IdentityCertificate&) = delete;
  IdentityCertificate& operator=(IdentityCertificate&&) = delete;
  ~IdentityCertificate();
};

// Returns a GnuTLS Ed25519 signing key for the document `pkcs8`. Fails with
// the reason text (the document's or GnuTLS's).
[[nodiscard]] Expected<X509Privkey, std::string> import_signing_key(
    std::span<const std::uint8_t> pkcs8);

// Returns a freshly made certificate for `identity`: version 3, a random
// serial, the subject alternative name "<short id>.vantorelix.local" as its
// only name, self-signed with Ed25519. Fails with Certificate and GnuTLS's
// text.
[[nodiscard]] Expected<IdentityCertificate, CryptoError>
build_identity_certificate(const DeviceIdentity& identity);

}  // namespace core::crypto
