/*
 * Turns a peer's DER certificate into an Ed25519 key and decides whether that key may connect.
 * Both verify methods first extract the key, so a malformed certificate fails before the trust
 * store is asked and uses up no pending entry. The store then decides, and the client check adds
 * the pairing exception. Errors stay in the local enum until `to_gnutls_error` converts them for
 * the TLS library.
 */
#include "core/crypto/pinned_peer_cert_verifier.h"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <string>

#include "core/crypto/der_reader.h"

namespace core::crypto {
namespace {

// 1.3.101.112, id-Ed25519 (RFC 8410).
constexpr std::uint8_t kEd25519Oid[] = {0x2b, 0x65, 0x70};

}  // namespace

std::string_view to_text(CertificateError e) {
  switch (e) {
    case CertificateError::BadEncoding:
      return "bad certificate encoding";
    case CertificateError::BadSignature:
      return "bad certificate signature";
    case CertificateError::UnknownIssuer:
      return "unknown certificate issuer";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "certificate error";
}

int to_gnutls_error(CertificateError e) {
  switch (e) {
    case CertificateError::BadEncoding:
      return GNUTLS_E_CERTIFICATE_ERROR;
    case CertificateError::BadSignature:
      return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
    case CertificateError::UnknownIssuer:
      return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  return GNUTLS_E_CERTIFICATE_ERROR;
}

Expected<PeerPublicKey, CertificateError> certificate_public_key(
    std::span<const std::uint8_t> der) {
  // Only the subject key is wanted, so the walk stops there; the fields
  // before it are checked for their tags alone.
  const auto bad_encoding = unexpected(CertificateError::BadEncoding);
  DerReader outer(der);
  auto cert = outer.expect(0x30, "Certificate");
  // Bytes after the outer sequence are refused, so the input must be exactly one certificate.
  if (!cert || !outer.empty()) return bad_encoding;
  DerReader c(*cert);
  auto tbs = c.expect(0x30, "TBSCertificate");
  if (!tbs || !c.expect(0x30, "signatureAlgorithm") ||
      !c.expect(0x03, "signatureValue") || !c.empty())
    return bad_encoding;

  DerReader t(*tbs);
  // The version field, tag 0xa0, is optional in X.509 and absent from version 1 certificates, so
  // it is skipped only when present.
  if (t.peek_tag() == std::uint8_t{0xa0} && !t.next()) return bad_encoding;
  if (!t.expect(0x02, "serialNumber") || !t.expect(0x30, "signature") ||
      !t.expect(0x30, "issuer") || !t.expect(0x30, "validity") ||
      !t.expect(0x30, "subject"))
    return bad_encoding;
  // Optional fields may follow the key, so unlike the other readers `t` is not required to be
  // empty afterwards.
  auto spki = t.expect(0x30, "subjectPublicKeyInfo");
  if (!spki) return bad_encoding;

  DerReader s(*spki);
  auto algorithm = s.expect(0x30, "AlgorithmIdentifier");
  auto bits = s.expect(0x03, "subjectPublicKey");
  if (!algorithm || !bits || !s.empty()) return bad_encoding;
  DerReader a(*algorithm);
  auto oid = a.expect(0x06, "algorithm");
  if (!oid) return bad_encoding;
  // Comparing the DER bytes of 1.3.101.112 is comparing its dotted text.
  if (!std::equal(oid->begin(), oid->end(), std::begin(kEd25519Oid),
                  std::end(kEd25519Oid)))
    return unexpected(CertificateError::BadSignature);

  PeerPublicKey key;
  // A BIT STRING starts with a byte counting the unused bits at its end. A 32-byte key therefore
  // takes 33 bytes, the first of them 0, and the copy below starts after it.
  if (bits->size() != 1 + key.bytes.size() || (*bits)[0] != 0)
    return bad_encoding;
  std::copy(bits->begin() + 1, bits->end(), key.bytes.begin());
  return key;
}

PinnedPeerCertVerifier::PinnedPeerCertVerifier(
    std::shared_ptr<PeerTrustStore> trust_store,
    bool allow_unpinned_when_pairing)
    : trust_store_(std::move(trust_store)),
      allow_unpinned_when_pairing_(allow_unpinned_when_pairing) {}

Expected<void, CertificateError>
PinnedPeerCertVerifier::verify_server_certificate(
    std::span<const std::uint8_t> end_entity_der) const {
  auto key = certificate_public_key(end_entity_der);
  if (!key) return unexpected(key.error());
  // Although this method is const, the call can erase a pending fingerprint in the shared store.
  // Checking the same unpinned certificate a second time can therefore fail.
  if (trust_store_->verify_peer_key(*key)) return {};
  return unexpected(CertificateError::UnknownIssuer);
}

Expected<void, CertificateError>
PinnedPeerCertVerifier::verify_client_certificate(
    std::span<const std::uint8_t> end_entity_der) const {
  auto key = certificate_public_key(end_entity_der);
  if (!key) return unexpected(key.error());
  if (trust_store_->verify_peer_key(*key)) return {};
  // The store is asked first, so a pending entry is used up even while pairing is open. Past that
  // point both the verifier's own permission and the store's switch are needed, and the key let in
  // this way is not pinned.
  if (allow_unpinned_when_pairing_ && trust_store_->accept_pairing_clients())
    return {};
  return unexpected(CertificateError::UnknownIssuer);
}

// Prints the number of pinned keys rather than the keys. The count and the switch are read under
// separate locks, so they may belong to different moments. The verifier's store pointer must not
// be null.
std::ostream& operator<<(std::ostream& os, const PinnedPeerCertVerifier& v) {
  const auto& store = *v.trust_store();
  return os << "PinnedPeerCertVerifier { trust_store: PeerTrustStore { "
            << "pinned_keys: " << store.list_pinned_keys().size()
            << " keys, accept_pairing_clients: "
            << (store.accept_pairing_clients() ? "true" : "false")
            << " }, allow_unpinned_when_pairing: "
            << (v.allow_unpinned_when_pairing() ? "true" : "false") << " }";
}

}  // namespace core::crypto
