/*
 * Turns an identity's PKCS#8 document into a GnuTLS private key and wraps that key in a
 * self-signed certificate. Building starts with the key import, then fills in the certificate
 * fields, signs and exports to DER. GnuTLS handles go into owning pointers right after they are
 * created, so every early return releases them.
 */
#include "core/crypto/identity_certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <ctime>

#include "core/crypto/ed25519_pkcs8.h"

namespace core::crypto {

IdentityCertificate::~IdentityCertificate() { wipe_bytes(private_key_pkcs8); }

Expected<X509Privkey, std::string> import_signing_key(
    std::span<const std::uint8_t> pkcs8) {
  Ed25519KeyParts parts;
  // Declared after `parts`, so it runs before that storage goes away, and on each return path.
  // That includes a failed decode, which may already have written the seed.
  struct Wipe {
    Ed25519KeyParts& p;
    ~Wipe() { wipe_bytes(p.seed); }
  } wipe{parts};
  if (auto ok = decode_ed25519_pkcs8(pkcs8, parts); !ok)
    return unexpected(ok.error());

  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0)
    return unexpected(std::string(gnutls_strerror(rc)));
  X509Privkey key(raw);
  const gnutls_datum_t pub{parts.public_key.data(),
                           static_cast<unsigned>(parts.public_key.size())};
  const gnutls_datum_t seed{parts.seed.data(),
                            static_cast<unsigned>(parts.seed.size())};
  // An Ed25519 public key is a single value, so it goes in as x and y stays null; the seed is the
  // private part.
  if (int rc = gnutls_x509_privkey_import_ecc_raw(
          key.get(), GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed);
      rc < 0)
    return unexpected(std::string(gnutls_strerror(rc)));
  // GnuTLS takes the public half as given; make it prove it matches.
  if (int rc = gnutls_x509_privkey_verify_params(key.get()); rc < 0)
    return unexpected(std::string(gnutls_strerror(rc)));
  return key;
}

Expected<IdentityCertificate, CryptoError> build_identity_certificate(
    const DeviceIdentity& identity) {
  auto fail = [](int rc) {
    return unexpected(CryptoError::certificate(gnutls_strerror(rc)));
  };
  auto key = import_signing_key(identity.pkcs8);
  if (!key) return unexpected(CryptoError::certificate(key.error()));

  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return fail(rc);
  X509Crt crt(raw);

  const std::string dns_name =
      identity_short_id(identity) + "." + std::string(PEER_PSEUDO_DOMAIN);
  unsigned char serial[16];
  if (int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial); rc < 0)
    return fail(rc);
  // The top bit of the first byte is the sign in DER, so 0x9c, for example, becomes 0x1c.
  serial[0] &= 0x7f;  // a positive INTEGER
  const std::time_t now = std::time(nullptr);
  // From here the first negative code skips the remaining steps and is reported once, after
  // signing. Signing must stay last because the signature covers the fields set before it.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial);
  // Starts one day (86400 seconds) back, so a clock that is up to a day slow still finds the
  // certificate active.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), now - 86400);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_expiration_time(
        crt.get(), GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_subject_alt_name(
        crt.get(), GNUTLS_SAN_DNSNAME, dns_name.data(),
        static_cast<unsigned>(dns_name.size()), GNUTLS_FSAN_SET);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key->get());
  // The certificate is passed as its own issuer, which makes it self-signed. SHA-512 is the hash
  // that belongs to Ed25519.
  if (rc >= 0)
    rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key->get(),
                               GNUTLS_DIG_SHA512, 0);
  if (rc < 0) return fail(rc);

  gnutls_datum_t der{};
  // GnuTLS allocates the output, so it is copied into the vector and then released with
  // gnutls_free.
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der);
      rc < 0)
    return fail(rc);
  IdentityCertificate out;
  out.certificate_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  out.private_key_pkcs8 = identity.pkcs8;
  return out;
}

}  // namespace core::crypto
