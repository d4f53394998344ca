#include "core/service/pairing_qr.h"

#include <gtest/gtest.h>

#include "core/crypto/pairing_offer.h"
#include "core/service/test_core.h"

namespace core::service {
namespace {

TEST(PairingEndpoints, LoopbackOnlyWhenTheLanAddressIsLoopback) {
  struct Case {
    const char* lan;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"192.168.1.20", {"192.168.1.20:50000", "127.0.0.1:50000"}},
      {"127.0.0.1", {"127.0.0.1:50000"}},
      {"127.9.9.9", {"127.9.9.9:50000"}},
      {"::1", {"[::1]:50000"}},
      {"fe80::1", {"[fe80::1]:50000", "127.0.0.1:50000"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts;
    for (const auto& e : pairing_endpoints(asio::ip::make_address(c.lan), 50000))
      texts.push_back(e.to_text());
    EXPECT_EQ(texts, c.expected) << c.lan;
  }
}

TEST(ProbeLocalAddress, NeverLoopbackExceptAsTheFallback) {
  const auto a = probe_local_address();
  if (a.is_v4() && a.to_v4().to_bytes()[0] == 127) {
    // Any other 127.x.x.x result would mean a probed loopback address got through instead of being
    // replaced by the fallback.
    EXPECT_EQ(a, asio::ip::address_v4(asio::ip::address_v4::loopback()));
  }
}

class PairingQr : public ::testing::Test {
 protected:
  std::shared_ptr<CoreState> core_ = testing::make_private_core();
};

TEST_F(PairingQr, CreatedCodeIsActiveRegisteredAndParsesBack) {
  const std::uint64_t before = unix_time_now();
  auto qr = create_pairing_qr(*core_, 40000);
  ASSERT_TRUE(qr) << qr.error();
  EXPECT_EQ(qr->ttl_seconds, 300u);
  // The clock may tick during the call, so the expiry is bracketed: with before = 1000 and
  // creation at 1001, the value 1301 lies between 1300 and the later reading plus 300.
  EXPECT_GE(qr->expires_at, before + 300);
  EXPECT_LE(qr->expires_at, unix_time_now() + 300);
  EXPECT_EQ(qr->endpoints.back(), "127.0.0.1:40000");
  EXPECT_TRUE(core_->peer_trust->accept_pairing_clients());

  auto parsed = parse_pairing_qr(qr->qr_payload);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->fingerprint, crypto::fingerprint_text(
                                     crypto::identity_fingerprint(core_->identity)));
  // The device id is the first 12 characters of the fingerprint text.
  EXPECT_EQ(parsed->fingerprint.substr(0, 12), qr->device_id);
  EXPECT_EQ(parsed->endpoints, qr->endpoints);
  EXPECT_EQ(parsed->expires_at, qr->expires_at);
  EXPECT_NE(qr->qr_payload.find("&t=" + std::to_string(qr->expires_at)),
            std::string::npos);

  // The nonce is not part of PairingQrInfo or ParsedPairingQr, so it is read back through the
  // crypto parser.
  auto first = crypto::parse_pairing_uri(qr->qr_payload, unix_time_now());
  ASSERT_TRUE(first);
  auto second_qr = create_pairing_qr(*core_, std::nullopt);
  ASSERT_TRUE(second_qr);
  auto second = crypto::parse_pairing_uri(second_qr->qr_payload, unix_time_now());
  ASSERT_TRUE(second);
  // No receiver runs: the default port.
  EXPECT_EQ(second_qr->endpoints.back(), "127.0.0.1:48291");
  {
    auto active = core_->pairing_offer.lock();
    ASSERT_TRUE(**active);
    EXPECT_EQ((**active)->nonce, second->nonce);
    // The replacement offer must not inherit admitted keys from the one before it.
    EXPECT_TRUE((**active)->admitted_keys.empty());
  }
  // The first code's nonce stays good for one use.
  auto nonces = core_->pending_nonces.lock();
  EXPECT_TRUE((*nonces)->consume(first->nonce, unix_time_now()));
  EXPECT_FALSE((*nonces)->consume(first->nonce, unix_time_now()));
}

// Each poisoned lock makes its step fall through: no nonce is registered, no active offer is
// stored, and the port comes from the default.
TEST_F(PairingQr, PoisonedTablesStillGiveACode) {
  testing::poison(core_->pending_nonces);
  testing::poison(core_->pairing_offer);
  testing::poison(core_->receiver);
  auto qr = create_pairing_qr(*core_, std::nullopt);
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->endpoints.back(), "127.0.0.1:48291");
}

TEST(ParsePairingQr, ExpiredAndMalformedCodesGiveTheirTexts) {
  auto core = testing::make_private_core();
  crypto::PairingOffer offer;
  offer.endpoints = {SocketAddress::v4({127, 0, 0, 1}, 48291)};
  offer.fingerprint = crypto::identity_fingerprint(core->identity);
  offer.nonce.fill(1);
  // Second 1000 of Unix time is long past, so the code is expired on a normal clock. The prefix
  // check stops at "now=" because the number after it changes from run to run.
  offer.expires_at = 1000;
  auto r = parse_pairing_qr(crypto::build_pairing_uri(offer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("pairing URI expired (exp=1000, now=", 0), 0u)
      << r.error();
  auto bad = parse_pairing_qr("vx://p1?fp=abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("malformed pairing URI: ", 0), 0u) << bad.error();
}

}  // namespace
}  // namespace core::service
