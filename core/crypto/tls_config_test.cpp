/*
 * Tests how the two roles authenticate each other at three depths: reading a key out of a
 * certificate, the verifier's verdict on raw certificates, and full GnuTLS handshakes between a
 * phone (client) and a desktop (server). A handshake test first brings the two trust stores into
 * the wanted state, then calls connect(), which builds new configurations, runs both roles over a
 * socketpair and returns what each one saw. The stores outlive a connection, so pins, pending
 * entries and the pairing switch carry over from one connect() to the next within a test.
 */
#include "core/crypto/tls_config.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/crypto/identity_certificate.h"
#include "core/crypto/sas_code.h"

namespace core::crypto {
namespace {

constexpr char kExporterLabel[] = "EXPORTER-vantorelix-verify";
// sizeof counts the terminating NUL, so 27 - 1 = 26 is the length handed to gnutls_prf_rfc5705().
// A NUL hashed in by mistake would give other exporter bytes.
static_assert(sizeof kExporterLabel - 1 == 26);

// ---- certificates made by hand: DER pieces ---------------------------------

using Bytes = std::vector<std::uint8_t>;

// Writes tag, length and body, with the shortest DER length form: 65 bytes give 41, 200 give 81
// C8, 300 give 82 01 2C. The body must stay below 65536 bytes, since at most two length bytes are
// written.
Bytes der(std::uint8_t tag, const Bytes& body) {
  Bytes out{tag};
  if (body.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else if (body.size() < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A certificate whose subject key is `key_bytes` under algorithm `oid`; its
// signature is filler, which nobody here checks.
Bytes handmade_certificate(const Bytes& oid, const Bytes& key_bytes) {
  // Used twice in the body below, as the signature algorithm and as the algorithm of the subject
  // key. A case that passes another `oid` changes both, while the outer signature algorithm stays
  // Ed25519.
  const Bytes alg = der(0x30, der(0x06, oid));
  // The same one-attribute name stands as issuer and as subject, so the certificate looks
  // self-issued.
  const Bytes name =
      der(0x30, der(0x31, der(0x30, cat({der(0x06, {0x55, 0x04, 0x03}),
                                         der(0x0c, {'x'})}))));
  const Bytes time1 = der(0x17, Bytes{'2', '5', '0', '1', '0', '1', '0', '0',
                                      '0', '0', '0', '0', 'Z'});
  const Bytes time2 = der(0x17, Bytes{'3', '5', '0', '1', '0', '1', '0', '0',
                                      '0', '0', '0', '0', 'Z'});
  // A BIT STRING body starts with the count of unused bits, here 0. A 32-byte key therefore makes
  // a 33-byte body.
  Bytes bits{0x00};
  bits.insert(bits.end(), key_bytes.begin(), key_bytes.end());
  // Field order is fixed by X.509: version (2 means v3), serial, signature algorithm, issuer,
  // validity, subject, subject key.
  const Bytes tbs =
      der(0x30, cat({der(0xa0, der(0x02, {0x02})), der(0x02, {0x01}), alg, name,
                     der(0x30, cat({time1, time2})), name,
                     der(0x30, cat({alg, der(0x03, bits)}))}));
  // One byte for the unused-bits count plus the 64 bytes of an Ed25519 signature.
  Bytes signature(65, 0);
  return der(0x30, cat({tbs, der(0x30, der(0x06, {0x2b, 0x65, 0x70})),
                        der(0x03, signature)}));
}

const Bytes kEd25519Oid = {0x2b, 0x65, 0x70};

// Lets GnuTLS make and self-sign a well-formed certificate with an ECDSA key. Nothing but the
// key's algorithm is out of place, so a refusal can be put down to that.
Bytes p256_certificate() {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  X509Privkey owned_key(key);
  EXPECT_EQ(gnutls_x509_privkey_generate(
                key, GNUTLS_PK_ECDSA,
                GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  X509Crt owned(crt);
  unsigned char serial[1] = {1};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  gnutls_x509_crt_set_activation_time(crt, 0);
  gnutls_x509_crt_set_expiration_time(crt, 2000000000);
  gnutls_x509_crt_set_key(crt, key);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
  // gnutls_x509_crt_export2() allocates the buffer, so the bytes are copied out before
  // gnutls_free() releases it.
  Bytes bytes(out.data, out.data + out.size);
  gnutls_free(out.data);
  return bytes;
}

// ---- two peers over a socketpair --------------------------------------------

struct Peer {
  DeviceIdentity identity;
  std::shared_ptr<PeerTrustStore> store = PeerTrustStore::create();
};

// Generates a new identity and a separate store on each call, so what one peer trusts has no
// effect on the other.
Peer make_peer() {
  auto id = generate_identity();
  EXPECT_TRUE(id.has_value());
  return Peer{std::move(*id)};
}

struct Side {
  std::shared_ptr<const TlsConfig> config;
  // Runs after apply(): how a misbehaving peer departs from our settings.
  std::function<void(gnutls_session_t)> tweak;
  // False for a peer that sets its session up all by itself in `tweak` and
  // judges nothing (no apply(), no verify function).
  bool apply = true;
};

// Starts out as a failure, so a side that stops before its handshake cannot pass for a successful
// one. The other fields are filled only when `rc` is 0.
struct Outcome {
  int rc = GNUTLS_E_INTERNAL_ERROR;
  Bytes exporter;
  // Stays empty if the peer showed no certificate or its key could not be read.
  std::optional<PeerPublicKey> peer_key;
  std::string alpn;  // the protocol the handshake settled on
};

// GnuTLS calls back a plain function with nothing but the session, so the configuration travels in
// the session pointer that run_side() sets before the handshake. A nonzero result ends the
// handshake with an error.
int verify_trampoline(gnutls_session_t session) {
  auto* config = static_cast<const TlsConfig*>(gnutls_session_get_ptr(session));
  return config->verify_peer(session);
}

// Plays one role to the end of its handshake. The order matters: `tweak` comes after apply(), so
// its settings override ours, and the session pointer and verify function come after `tweak`, so a
// tweak cannot displace the pin check.
Outcome run_side(const Side& side, bool server, int fd) {
  Outcome out;
  gnutls_session_t s = nullptr;
  if (gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT) < 0) return out;
  if (side.apply) {
    if (auto applied = side.config->apply(s); !applied)
      ADD_FAILURE() << to_text(applied.error());
  }
  if (side.tweak) side.tweak(s);
  if (side.apply) {
    gnutls_session_set_ptr(s, const_cast<TlsConfig*>(side.config.get()));
    gnutls_session_set_verify_function(s, verify_trampoline);
  }
  gnutls_transport_set_int(s, fd);
  // In milliseconds. A peer that stalls makes this side fail after 20 seconds instead of blocking
  // the join in handshake().
  gnutls_handshake_set_timeout(s, 20000);
  // Non-fatal results, such as an interrupted read, mean that the handshake has to be called
  // again. Only 0 or a fatal error leaves the loop.
  do {
    out.rc = gnutls_handshake(s);
  } while (out.rc < 0 && !gnutls_error_is_fatal(out.rc));
  if (out.rc == 0) {
    out.exporter.resize(32);
    // No context is mixed in (length 0, null), so both ends derive the same bytes from label and
    // session alone.
    EXPECT_EQ(gnutls_prf_rfc5705(s, sizeof kExporterLabel - 1, kExporterLabel,
                                 0, nullptr, out.exporter.size(),
                                 reinterpret_cast<char*>(out.exporter.data())),
              0);
    gnutls_datum_t alpn{};
    if (gnutls_alpn_get_selected_protocol(s, &alpn) == 0)
      out.alpn.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
    unsigned n = 0;
    // The chain belongs to the session, so the key has to be taken out before gnutls_deinit().
    // Entry 0 is the peer's own certificate.
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(s, &n);
    if (chain && n > 0) {
      auto key = certificate_public_key({chain[0].data, chain[0].size});
      if (key) out.peer_key = *key;
    }
  } else {
    // Lets the other side see the end instead of waiting for more records.
    ::shutdown(fd, SHUT_RDWR);
  }
  gnutls_deinit(s);
  return out;
}

struct Handshake {
  Outcome client;
  Outcome server;
};

// Runs the server on a second thread because each role blocks until the other answers. Each thread
// writes its own half of `h`, and join() comes before the result is read, so no lock is needed.
// The descriptors are closed after the join, when neither session can still be using them.
Handshake handshake(const Side& client, const Side& server) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Handshake h;
  std::thread server_thread([&] { h.server = run_side(server, true, fds[1]); });
  h.client = run_side(client, false, fds[0]);
  server_thread.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return h;
}

// The configuration shares the peer's store instead of starting with an empty one, so trust set up
// on `p.store` decides the handshake.
std::shared_ptr<const TlsConfig> client_config(const Peer& p) {
  auto c = client_tls_config(p.identity, p.store);
  EXPECT_TRUE(c.has_value());
  return *c;
}
std::shared_ptr<const TlsConfig> server_config(const Peer& p) {
  auto c = server_tls_config(p.identity, p.store);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// GoogleTest builds a new fixture for each test, so every test starts with new identities and with
// stores that it has not yet changed.
class TlsHandshakeTest : public ::testing::Test {
 protected:
  Peer desktop_ = make_peer();
  Peer phone_ = make_peer();

  // Connects phone and desktop once under their current trust. The tweaks make one side misbehave;
  // `phone_applies` = false leaves the phone's whole session setup to its tweak, while the desktop
  // keeps its own configuration in either case.
  Handshake connect(std::function<void(gnutls_session_t)> phone_tweak = {},
                    std::function<void(gnutls_session_t)> desktop_tweak = {},
                    bool phone_applies = true) {
    return handshake(
        {client_config(phone_), std::move(phone_tweak), phone_applies},
        {server_config(desktop_), std::move(desktop_tweak)});
  }
  // Both directions are needed, since the phone judges the desktop's key and the desktop judges
  // the phone's.
  void trust_each_other() {
    phone_.store->pin_peer_key(desktop_.identity.public_key);
    desktop_.store->pin_peer_key(phone_.identity.public_key);
  }
};

// ---- the key out of a certificate -------------------------------------------

TEST(CertificatePublicKeyTest, ReadsOnlyA32ByteEd25519Key) {
  // Rising bytes 0 to 31 make a shifted or reordered copy of the key show up in the comparison.
  Bytes key32(32);
  for (std::size_t i = 0; i < key32.size(); ++i)
    key32[i] = static_cast<std::uint8_t>(i);
  // An X25519 key is 32 bytes long too, so this case passes any length check and has to fail on
  // the algorithm identifier.
  const Bytes x25519 = {0x2b, 0x65, 0x6e};
  struct Case {
    const char* name;
    Bytes der;
    std::optional<CertificateError> error;
  };
  // The table separates two refusals: BadEncoding for input that does not parse or a key of the
  // wrong length, BadSignature for a readable certificate whose key has another algorithm.
  const Case cases[] = {
      {"handmade Ed25519", handmade_certificate(kEd25519Oid, key32), {}},
      {"31-byte key", handmade_certificate(kEd25519Oid, Bytes(31, 1)),
       CertificateError::BadEncoding},
      {"33-byte key", handmade_certificate(kEd25519Oid, Bytes(33, 1)),
       CertificateError::BadEncoding},
      {"X25519 key", handmade_certificate(x25519, key32),
       CertificateError::BadSignature},
      {"ECDSA P-256", p256_certificate(), CertificateError::BadSignature},
      {"not DER", Bytes{'h', 'e', 'l', 'l', 'o'},
       CertificateError::BadEncoding},
      {"empty", Bytes{}, CertificateError::BadEncoding},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = certificate_public_key(c.der);
    if (c.error) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(to_text(key.error()), to_text(*c.error));
    } else {
      ASSERT_TRUE(key.has_value()) << to_text(key.error());
      EXPECT_TRUE(std::equal(key32.begin(), key32.end(), key->bytes.begin()));
    }
  }
}

// Takes two verifiers over one store through a sequence of trust states. The steps build on each
// other, so moving one changes what later ones expect.
TEST(PinnedPeerCertVerifierTest, DecidesByRoleKeyAndSwitch) {
  Bytes key_bytes(32, 0x42);
  PeerPublicKey key;
  std::copy(key_bytes.begin(), key_bytes.end(), key.bytes.begin());
  const Bytes cert = handmade_certificate(kEd25519Oid, key_bytes);
  const Bytes p256 = p256_certificate();

  auto store = PeerTrustStore::create();
  PinnedPeerCertVerifier client_role(store, false);
  PinnedPeerCertVerifier server_role(store, true);

  auto err = [](const Expected<void, CertificateError>& r) {
    return r ? std::string("ok") : std::string(to_text(r.error()));
  };
  EXPECT_EQ(err(server_role.verify_client_certificate(cert)),
            "unknown certificate issuer");
  store->set_accept_pairing_clients(true);
  // The pairing switch opens the server role to an unknown key; the client role, asked about the
  // same key and store, still refuses.
  EXPECT_EQ(err(server_role.verify_client_certificate(cert)), "ok");
  EXPECT_EQ(err(client_role.verify_server_certificate(cert)),
            "unknown certificate issuer");
  // The key algorithm is judged before any trust lookup.
  store->add_pending_fingerprint(fingerprint_of(key));
  // The switch is still on here, so trust alone would let this client in. The refusal comes from
  // the key type and leaves the pending entry for the next check.
  EXPECT_EQ(err(server_role.verify_client_certificate(p256)),
            "bad certificate signature");
  // The pending fingerprint is good for one acceptance: the first call uses it up and the
  // identical second call fails.
  EXPECT_EQ(err(client_role.verify_server_certificate(cert)), "ok");
  EXPECT_EQ(err(client_role.verify_server_certificate(cert)),
            "unknown certificate issuer");
  store->pin_peer_key(key);
  store->set_accept_pairing_clients(false);
  // A pin holds for both roles, repeatedly and with the switch off. Revoking it brings back the
  // first refusal.
  EXPECT_EQ(err(client_role.verify_server_certificate(cert)), "ok");
  EXPECT_EQ(err(server_role.verify_client_certificate(cert)), "ok");
  EXPECT_TRUE(store->revoke_peer(key));
  EXPECT_EQ(err(server_role.verify_client_certificate(cert)),
            "unknown certificate issuer");

  std::ostringstream os;
  os << server_role;
  // The text gives the number of pinned keys, 0 after the revocation, and not the keys themselves.
  EXPECT_EQ(os.str(),
            "PinnedPeerCertVerifier { trust_store: PeerTrustStore { "
            "pinned_keys: 0 keys, accept_pairing_clients: false }, "
            "allow_unpinned_when_pairing: true }");
}

// ---- real handshakes
// ---------------------------------------------------------

TEST_F(TlsHandshakeTest, PinnedPeersAgreeOnKeysAndExporter) {
  trust_each_other();
  const Handshake h = connect();
  ASSERT_EQ(h.client.rc, 0) << gnutls_strerror(h.client.rc);
  ASSERT_EQ(h.server.rc, 0) << gnutls_strerror(h.server.rc);
  EXPECT_EQ(h.client.peer_key, desktop_.identity.public_key);
  EXPECT_EQ(h.server.peer_key, phone_.identity.public_key);
  EXPECT_EQ(h.client.exporter, h.server.exporter);
  // resize() fills with zeros, so equal buffers alone could also mean that neither side exported
  // anything.
  EXPECT_NE(h.client.exporter, Bytes(32, 0));

  // Each side puts the server's key first: the same code on both screens.
  const SasCode on_phone = derive_sas(
      std::span<const std::uint8_t, 32>(h.client.exporter.data(), 32),
      *h.client.peer_key, phone_.identity.public_key);
  const SasCode on_desktop = derive_sas(
      std::span<const std::uint8_t, 32>(h.server.exporter.data(), 32),
      desktop_.identity.public_key, *h.server.peer_key);
  EXPECT_EQ(on_phone, on_desktop);
  EXPECT_EQ(on_phone.code.size(), 4u);

  // Another connection exports other bytes.
  const Handshake again = connect();
  // Identities and pins are unchanged, so the differing exporter shows that it depends on the
  // connection and not just on the two keys.
  ASSERT_EQ(again.client.rc, 0);
  EXPECT_NE(again.client.exporter, h.client.exporter);
}

TEST_F(TlsHandshakeTest, UnknownDesktopIsRefusedEvenWhileThePhoneIsPairing) {
  // The desktop already accepts this phone, which leaves the phone's own check as the one that can
  // refuse. Its switch is turned on to show that the client role ignores it.
  desktop_.store->pin_peer_key(phone_.identity.public_key);
  phone_.store->set_accept_pairing_clients(true);
  const Handshake h = connect();
  EXPECT_EQ(h.client.rc, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
      << gnutls_strerror(h.client.rc);
  // The phone aborts before it sends its Finished message, so the desktop cannot complete either.
  // Its exact error is not what this test is about.
  EXPECT_NE(h.server.rc, 0);
}

TEST_F(TlsHandshakeTest, PendingDesktopFingerprintServesOneHandshake) {
  phone_.store->add_pending_fingerprint(
      identity_fingerprint(desktop_.identity));
  // Opens the desktop to the unpinned phone, so both handshakes hinge on the phone's pending
  // entry.
  desktop_.store->set_accept_pairing_clients(true);
  const Handshake first = connect();
  EXPECT_EQ(first.client.rc, 0) << gnutls_strerror(first.client.rc);
  EXPECT_EQ(first.server.rc, 0) << gnutls_strerror(first.server.rc);
  // The first success pinned nothing on the phone: with the pending entry spent, the same desktop
  // is unknown again.
  const Handshake second = connect();
  EXPECT_EQ(second.client.rc, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR)
      << gnutls_strerror(second.client.rc);
}

TEST_F(TlsHandshakeTest, PairingSwitchLetsUnknownPhonesIn) {
  phone_.store->pin_peer_key(desktop_.identity.public_key);
  struct Step {
    bool accept;
    int server_rc;
  };
  // Off, on, off: the last step shows that a phone let in by the switch is not remembered once it
  // is off again.
  for (const Step step :
       {Step{false, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR}, Step{true, 0},
        Step{false, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR}}) {
    SCOPED_TRACE(step.accept);
    desktop_.store->set_accept_pairing_clients(step.accept);
    const Handshake h = connect();
    // Only the desktop's result is compared. In TLS 1.3 the client finishes before the server has
    // judged its certificate, so the phone can report 0 although it is refused.
    EXPECT_EQ(h.server.rc, step.server_rc) << gnutls_strerror(h.server.rc);
  }
}

TEST_F(TlsHandshakeTest, RevokedDesktopIsRefused) {
  trust_each_other();
  // Shows that the pin works before it is revoked, so the later failure can be put down to the
  // revocation.
  ASSERT_EQ(connect().client.rc, 0);
  EXPECT_TRUE(phone_.store->revoke_peer(desktop_.identity.public_key));
  EXPECT_FALSE(phone_.store->is_pinned(desktop_.identity.public_key));
  EXPECT_EQ(connect().client.rc, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR);
}

// Credentials that show `shown`'s certificate but sign with `signer`'s key
// (the same identity twice gives honest credentials outside any TlsConfig).
class ForgedCredentials {
 public:
  ForgedCredentials(const DeviceIdentity& shown, const DeviceIdentity& signer) {
    gnutls_certificate_allocate_credentials(&cred_);
    // Without this flag GnuTLS compares key and certificate when they are set and would reject the
    // forged pair below, before any handshake could test it.
    gnutls_certificate_set_flags(cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    auto cert = build_identity_certificate(shown);
    auto key = import_signing_key(signer.pkcs8);
    EXPECT_TRUE(cert && key);
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    X509Crt owned(crt);
    const gnutls_datum_t d{cert->certificate_der.data(),
                           static_cast<unsigned>(cert->certificate_der.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
    EXPECT_EQ(gnutls_certificate_set_x509_key(cred_, &crt, 1, key->get()), 0);
  }
  ~ForgedCredentials() { gnutls_certificate_free_credentials(cred_); }
  // The function holds just the raw handle, and the session does not copy credentials either. This
  // object must therefore outlive each handshake that runs the tweak.
  std::function<void(gnutls_session_t)> tweak() const {
    return [c = cred_](gnutls_session_t s) {
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, c);
    };
  }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

TEST_F(TlsHandshakeTest, RefusesPeersOutsideTheProtocol) {
  trust_each_other();
  // Replaces the protocol list that apply() set, flags included. With flags 0 a desktop no longer
  // insists on a match and goes on without a protocol, which leaves the refusal to the phone.
  auto alpn = [](const char* name, unsigned flags) {
    return [name, flags](gnutls_session_t s) {
      const gnutls_datum_t p{
          reinterpret_cast<unsigned char*>(const_cast<char*>(name)),
          static_cast<unsigned>(std::strlen(name))};
      ASSERT_EQ(gnutls_alpn_set_protocols(s, &p, 1, flags), 0);
    };
  };
  auto tls12_only = [](gnutls_session_t s) {
    ASSERT_EQ(gnutls_priority_set_direct(
                  s, "NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_TICKETS", nullptr),
              0);
  };
  auto no_certificate = [](gnutls_session_t s) {
    // Made once and kept for the whole run, because a session stores only a pointer to its
    // credentials. Holding no certificate, they make the phone answer the desktop's demand with an
    // empty list.
    static gnutls_certificate_credentials_t empty = [] {
      gnutls_certificate_credentials_t c;
      gnutls_certificate_allocate_credentials(&c);
      return c;
    }();
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, empty);
  };
  struct Case {
    const char* name;
    std::function<void(gnutls_session_t)> phone, desktop;
    // `phone_fails` is compared both ways, but `desktop_fails` = false means "not checked". A
    // phone without a certificate has false here, as it completes its side before the desktop
    // refuses it.
    bool phone_fails, desktop_fails;
    bool phone_applies = true;
    int desktop_rc = 0;  // the desktop's error where it matters, else 0
  };
  // The phone's own certificate and key, for a phone that sets up alone.
  const ForgedCredentials own_key(phone_.identity, phone_.identity);
  const Case cases[] = {
      {"phone offers another protocol", alpn("other/9", 0), {}, true, true},
      {"desktop chooses no protocol", {}, alpn("other/9", 0), true, false},
      {"phone speaks only TLS 1.2", tls12_only, {}, true, true},
      {"desktop speaks only TLS 1.2", {}, tls12_only, true, true},
      {"phone shows no certificate",
       no_certificate,
       {},
       false,
       true,
       true,
       GNUTLS_E_CERTIFICATE_REQUIRED},
      {"phone offers no protocol",
       [&](gnutls_session_t s) {
         // This phone skips apply(), so it has to choose its priorities and credentials itself.
         // Its certificate is genuine and pinned, which leaves the missing protocol as the reason
         // for the refusal.
         ASSERT_EQ(gnutls_priority_set_direct(
                       s, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%NO_TICKETS", nullptr),
                   0);
         own_key.tweak()(s);
       },
       {},
       false,
       true,
       false,
       GNUTLS_E_NO_APPLICATION_PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Handshake h = connect(c.phone, c.desktop, c.phone_applies);
    EXPECT_EQ(h.client.rc != 0, c.phone_fails) << gnutls_strerror(h.client.rc);
    if (c.desktop_fails) {
      EXPECT_NE(h.server.rc, 0) << h.server.alpn;
    }
    if (c.desktop_rc != 0) {
      EXPECT_EQ(h.server.rc, c.desktop_rc) << gnutls_strerror(h.server.rc);
    }
  }
  // And the control: untouched peers get through.
  const Handshake h = connect();
  EXPECT_EQ(h.client.rc, 0);
  EXPECT_EQ(h.server.rc, 0);
}

TEST_F(TlsHandshakeTest, CertificateKeyMustBeTheSigningKey) {
  trust_each_other();
  // Mallory's key is pinned nowhere. What the forged sessions show is a certificate that the other
  // side trusts, so the pin check alone would pass them and the handshake signature has to stop
  // them.
  const Peer mallory = make_peer();
  {
    SCOPED_TRACE("phone's certificate, mallory's key");
    ForgedCredentials forged(phone_.identity, mallory.identity);
    const Handshake h = connect(forged.tweak(), {});
    EXPECT_EQ(h.server.rc, GNUTLS_E_PK_SIG_VERIFY_FAILED)
        << gnutls_strerror(h.server.rc);
  }
  {
    SCOPED_TRACE("desktop's certificate, mallory's key");
    ForgedCredentials forged(desktop_.identity, mallory.identity);
    const Handshake h = connect({}, forged.tweak());
    EXPECT_EQ(h.client.rc, GNUTLS_E_PK_SIG_VERIFY_FAILED)
        << gnutls_strerror(h.client.rc);
  }
  {
    // GnuTLS checks the signature before the pin check runs, so a peer that
    // only replays the desktop's certificate cannot use up its pending entry.
    SCOPED_TRACE("replayed certificate of a pending desktop");
    // The pin from trust_each_other() has to go first; otherwise it would answer for the desktop
    // and the pending entry would play no part.
    phone_.store->revoke_peer(desktop_.identity.public_key);
    phone_.store->add_pending_fingerprint(
        identity_fingerprint(desktop_.identity));
    ForgedCredentials forged(desktop_.identity, mallory.identity);
    const Handshake h = connect({}, forged.tweak());
    EXPECT_EQ(h.client.rc, GNUTLS_E_PK_SIG_VERIFY_FAILED);
    // With the pin revoked, this lookup can succeed only through the pending entry, so it proves
    // that the entry is still there.
    EXPECT_TRUE(phone_.store->verify_peer_key(desktop_.identity.public_key))
        << "the forged handshake used up the pending entry";
  }
}

TEST(TlsConfigTest, RolesAndSharedStore) {
  Peer p = make_peer();
  auto client = client_config(p);
  auto server = server_config(p);
  EXPECT_FALSE(client->is_server());
  EXPECT_TRUE(server->is_server());
  // The very same store object, not a copy, so a pin added later reaches a configuration that is
  // already built.
  EXPECT_EQ(client->trust_store(), p.store);
  EXPECT_FALSE(client->verifier().allow_unpinned_when_pairing());
  EXPECT_TRUE(server->verifier().allow_unpinned_when_pairing());

  DeviceIdentity broken = p.identity;
  // One flipped bit in the encoded private key, with the public key left as it was. The error must
  // come from making the certificate, hence kind Certificate and not TlsConfig.
  broken.pkcs8.back() ^= 1;
  auto refused = client_tls_config(broken, p.store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CryptoError::Kind::Certificate);
}

}  // namespace
}  // namespace core::crypto
