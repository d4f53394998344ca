// What a hostile client can make a server endpoint spend before any
// application code sees it: handshakes, stream buffers, resets, refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/quic/endpoint.h"
#include "tests/attack/flood_client.h"

namespace core::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint kLoopback0{asio::ip::make_address("127.0.0.1"), 0};
constexpr char kServerName[] = "desktop.vantorelix.local";

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HandshakeLimitsTest : public ::testing::Test {
 protected:
  HandshakeLimitsTest()
      : rt_(2),
        server_id_(crypto::generate_identity().value()),
        client_id_(crypto::generate_identity().value()),
        server_trust_(crypto::PeerTrustStore::create()),
        client_trust_(crypto::PeerTrustStore::create()) {
    server_trust_->pin_peer_key(client_id_.public_key);
    client_trust_->pin_peer_key(server_id_.public_key);
  }
  ~HandshakeLimitsTest() override {
    for (auto& e : endpoints_) e.close("test over");
  }

  Endpoint server(std::shared_ptr<const TransportSettings> s) {
    auto e = create_server_endpoint(rt_, kLoopback0, server_id_, server_trust_,
                                    std::move(s));
    EXPECT_TRUE(e.has_value());
    endpoints_.push_back(*e);
    return *e;
  }
  Endpoint client() {
    auto e = create_client_endpoint(rt_, client_id_, client_trust_);
    EXPECT_TRUE(e.has_value());
    endpoints_.push_back(*e);
    return *e;
  }
  // Connects a real client; the server's end, or nothing.
  std::optional<Connection> connect(Endpoint& srv) {
    Endpoint cli = client();
    auto acc = rt_.spawn(with_timeout(3s, srv.accept()));
    auto c = rt_.block_on(with_timeout(3s, cli.connect(
                                               srv.local_addr().value(),
                                               kServerName)));
    if (!c || !*c || !**c) return std::nullopt;
    client_conns_.push_back(std::move(***c));
    auto s = acc.wait();
    if (!s || !*s || !**s) return std::nullopt;
    return std::move(***s);
  }

  Runtime rt_;
  crypto::DeviceIdentity server_id_, client_id_;
  std::shared_ptr<crypto::PeerTrustStore> server_trust_, client_trust_;
  std::vector<Endpoint> endpoints_;
  std::vector<Connection> client_conns_;
};

std::shared_ptr<TransportSettings> limits(std::size_t retry_above,
                                          std::size_t cap) {
  auto s = std::make_shared<TransportSettings>();
  s->retry_threshold = retry_above;
  s->max_half_open = cap;
  return s;
}

// Reads the flood's answers until `done` holds or `limit` passes: on a busy
// machine the server answers late, never differently.
template <class F>
bool drain_until(vx_test::FloodClient& flood, F done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) flood.drain(50ms);
  return done();
}

TEST_F(HandshakeLimitsTest, AboveTheThresholdClientsGetARetryAndARealOneStillConnects) {
  Endpoint srv = server(limits(4, 16));
  vx_test::FloodClient flood(srv.local_addr().value());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(flood.send_initial());
  EXPECT_TRUE(drain_until(flood, [&] { return flood.answers().handshakes > 0; }));
  EXPECT_EQ(flood.answers().retries, 0u);
  ASSERT_TRUE(eventually([&] { return srv.load().handshakes == 4; }));

  // From here on nobody gets state without proving its address.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(flood.send_initial());
  EXPECT_TRUE(drain_until(flood, [&] { return flood.answers().retries >= 20; }));
  EXPECT_EQ(flood.answers().retries, 20u);
  EXPECT_EQ(srv.load().handshakes, 4u);

  auto accepted = connect(srv);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->peer_public_key().value(), client_id_.public_key);
}

TEST_F(HandshakeLimitsTest, ClientsWithProvenAddressesStopAtTheHardCap) {
  Endpoint srv = server(limits(2, 6));
  vx_test::FloodClient flood(srv.local_addr().value());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(flood.send_initial(true));
  // The Retries are answered with their tokens as they come. How many of the
  // twelve got one depends on how far the first handshakes had gone when
  // they arrived (a handshake that ends frees its place); the cap does not.
  EXPECT_TRUE(drain_until(flood, [&] { return srv.load().handshakes >= 6u; }));
  for (int i = 0; i < 5; ++i) {
    flood.drain(50ms);
    EXPECT_LE(srv.load().handshakes, 6u);
  }
  EXPECT_EQ(srv.load().handshakes, 6u);
  EXPECT_GE(flood.answers().retries, 1u);
  EXPECT_LE(flood.answers().retries, 10u);
}

TEST_F(HandshakeLimitsTest, ARefusedProtocolGetsItsCloseAtOnceAndLeavesNothing) {
  Endpoint srv = server(std::make_shared<TransportSettings>());
  const auto started = std::chrono::steady_clock::now();
  auto code = vx_test::first_answer_close(srv.local_addr().value(),
                                          "other/9", 2s);
  ASSERT_TRUE(code.has_value());
  // The TLS alert, as a crypto error.
  EXPECT_GE(*code, 0x100u);
  EXPECT_LT(*code, 0x200u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(eventually(
      [&] { return srv.load().connections == 0 && srv.load().handshakes == 0; },
      500ms));
}

TEST_F(HandshakeLimitsTest, StatelessResetsAreRateLimited) {
  auto s = std::make_shared<TransportSettings>();
  s->stateless_resets_per_second = 20;
  s->stateless_reset_burst = 5;
  Endpoint srv = server(s);
  vx_test::FloodClient flood(srv.local_addr().value());
  for (int i = 0; i < 200; ++i) flood.send_junk(100);
  flood.drain(200ms);
  // The burst, and what the rate refilled while the junk was sent.
  EXPECT_GE(flood.answers().resets, 5u);
  EXPECT_LE(flood.answers().resets, 12u);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 10; ++i) flood.send_junk(100);
  flood.drain(200ms);
  EXPECT_GE(flood.answers().resets, 10u);
}

TEST_F(HandshakeLimitsTest, AnIdlePeerCanOpenFewStreamsAndParkLittleOnThem) {
  Endpoint srv = server(std::make_shared<TransportSettings>());
  auto accepted = connect(srv);  // and never read
  ASSERT_TRUE(accepted.has_value());
  Connection& c = client_conns_.back();
  const TransportSettings defaults;
  for (std::uint64_t i = 0; i < defaults.max_peer_streams; ++i) {
    auto bi = rt_.block_on(with_timeout(1s, c.open_bi()));
    ASSERT_TRUE(bi && *bi && **bi) << "stream " << i;
    // The window lets a little through; the rest fills this side's own
    // send buffer and waits there.
    std::vector<std::uint8_t> junk(8 << 20, 0x5a);
    auto wrote = rt_.block_on(with_timeout(500ms, (**bi)->send.write_all(junk)));
    ASSERT_TRUE(wrote.has_value());
    EXPECT_FALSE(wrote->has_value()) << "8 MB went through, stream " << i;
  }
  auto more = rt_.block_on(with_timeout(300ms, c.open_bi()));
  ASSERT_TRUE(more.has_value());
  EXPECT_FALSE(more->has_value()) << "a stream beyond the limit opened";
}

}  // namespace
}  // namespace core::quic
