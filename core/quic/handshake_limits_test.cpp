// What a hostile client can make a server endpoint spend before any
// application code sees it: handshakes, stream buffers, resets, refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/quic/endpoint.h"
#include "tests/attack/flood_client.h"
#include "tests/support/udp_relay.h"

namespace core::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint kLoopback0{asio::ip::make_address("127.0.0.1"), 0};
constexpr char kServerName[] = "desktop.vantorelix.local";
// How long to wait for something that should happen: reached only when it
// does not, so it can be long; a busy sanitizer build is slow, never wrong.
constexpr auto kPatience = 20s;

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
    auto acc = rt_.spawn(with_timeout(kPatience, srv.accept()));
    auto c = rt_.block_on(with_timeout(kPatience, cli.connect(
                                               srv.local_addr().value(),
                                               kServerName)));
    if (!c || !*c || !**c) return std::nullopt;
    client_conns_.push_back(std::move(***c));
    auto s = acc.wait();
    if (!s || !*s || !**s) return std::nullopt;
    return std::move(***s);
  }

  // A connect and the accept beside it both succeed.
  template <class Connect, class Accept>
  void expect_connected(Connect& conn, Accept& acc) {
    auto r = conn.wait();
    ASSERT_TRUE(r && *r);
    ASSERT_TRUE(**r) << to_text((**r).error());
    client_conns_.push_back(std::move(***r));
    auto accepted = acc.wait();
    EXPECT_TRUE(accepted && *accepted && **accepted);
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
  // The flood's handshakes never finish; they stay half-open for the whole
  // test, however slowly it runs.
  s->idle_timeout = 120s;
  s->handshake_timeout = 120s;
  s->busy_handshake_timeout = 120s;
  // At the caps the oldest gives way however young, unless a test says.
  s->handshake_answer_time = 0ms;
  // Proven clients are limited by the caps alone, unless a test says.
  s->proven_handshake_burst = 1000;
  s->proven_handshake_total_burst = 1000;
  return s;
}

// Reads the flood's answers until `done` holds or `limit` passes: on a busy
// machine the server answers late, never differently.
template <class F>
bool drain_until(vx_test::FloodClient& flood, F done,
                 std::chrono::milliseconds limit = kPatience) {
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
  ASSERT_TRUE(eventually([&] { return srv.load().handshakes == 4; }, kPatience));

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

// Hosts that answer every Retry and then never finish their handshakes:
// from the real client's own address, where that address's cap holds them,
// and from several others, where they fill every place. Either way the
// oldest handshake in its way gives way to the real client.
TEST_F(HandshakeLimitsTest, ARetryAnsweringFloodDoesNotKeepARealClientOut) {
  struct Case {
    const char* name;
    std::size_t addresses;
    const char* first_address;
    std::size_t per_source, cap, initials;
    std::size_t held;  // handshakes the flood keeps in progress
  };
  const Case cases[] = {
      {"one address, the client's own", 1, "127.0.0.1", 4, 16, 12, 4},
      {"four other addresses", 4, "127.1.0.1", 4, 8, 24, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = limits(2, c.cap);
    s->max_half_open_per_source = c.per_source;
    Endpoint srv = server(s);
    vx_test::FloodClient flood(
        srv.local_addr().value(),
        {16, "vantorelix/1", c.addresses,
         asio::ip::make_address_v4(c.first_address)});
    for (std::size_t i = 0; i < c.initials; ++i)
      ASSERT_TRUE(flood.send_initial(true));
    // Every one either took a place at once or answered its Retry; the
    // last ones pushed out the first, never past the caps.
    EXPECT_TRUE(drain_until(flood, [&] {
      return flood.answers().retries >= c.initials - 2 &&
             srv.load().handshakes == c.held;
    })) << srv.load().handshakes << " in progress, "
        << flood.answers().retries << " Retries";
    for (int i = 0; i < 5; ++i) {
      flood.drain(20ms);
      EXPECT_EQ(srv.load().handshakes, c.held);
    }

    auto accepted = connect(srv);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->peer_public_key().value(), client_id_.public_key);
    EXPECT_LE(srv.load().handshakes, c.held);
    srv.close("case over");
  }
}

TEST_F(HandshakeLimitsTest, AnAddressThatProvedItselfStartsNoMoreHandshakesThanItsCredit) {
  auto s = limits(2, 64);
  s->max_half_open_per_source = 64;
  s->proven_handshake_burst = 3;
  s->proven_handshakes_per_second = 0;  // nothing comes back during the test
  Endpoint srv = server(s);
  vx_test::FloodClient flood(srv.local_addr().value(),
                             {16, "vantorelix/1", 1,
                              asio::ip::make_address_v4("127.1.0.1")});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(flood.send_initial(true));
  // Two below the threshold, then three of the eight that answered their
  // Retry; the other five are not answered at all.
  EXPECT_TRUE(drain_until(flood, [&] {
    return flood.answers().retries >= 8 && srv.load().handshakes == 5;
  })) << srv.load().handshakes << " in progress";
  for (int i = 0; i < 5; ++i) {
    flood.drain(20ms);
    EXPECT_EQ(srv.load().handshakes, 5u);
  }
  // Another address has credit of its own.
  auto accepted = connect(srv);
  ASSERT_TRUE(accepted.has_value());
}

// Many addresses, each under its own allowance, that keep starting
// handshakes, that are each new to the server, or whose clients send their
// answer to the Retry again as new packets: they stop at what the endpoint
// keeps for addresses a handshake finished from, and a client from such an
// address still gets a place.
TEST_F(HandshakeLimitsTest, ManyAddressesStopAtTheTotalAndLeaveTheReserveForAFinishedOne) {
  struct Case {
    const char* name;
    std::size_t addresses;
    std::vector<std::size_t> rounds;  // Initials sent in each round
    std::size_t repeats;              // of each answer, as new packets
  };
  const Case cases[] = {
      {"four addresses, new once and then again", 4, {4, 12}, 0},
      {"sixteen addresses, each new once", 16, {16}, 0},
      {"sixteen addresses that send their answer again", 16, {16}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = limits(0, 64);  // every client proves its address
    s->max_half_open_per_source = 64;
    s->proven_handshake_total_burst = 10;
    s->proven_handshakes_total_per_second = 0;  // nothing comes back meanwhile
    Endpoint srv = server(s);
    // The client's address finishes one first: a phone that was here before.
    ASSERT_TRUE(connect(srv).has_value());
    client_conns_.clear();
    vx_test::FloodClient::Options o{c.addresses, "vantorelix/1", c.addresses,
                                    asio::ip::make_address_v4("127.1.0.1")};
    o.repeats = c.repeats;
    o.repeat_gap = 40ms;
    vx_test::FloodClient flood(srv.local_addr().value(), o);
    // Of the nine left, half the burst is kept: four go to the flood.
    std::size_t sent = 0;
    for (std::size_t n : c.rounds) {
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(flood.send_initial(true));
      sent += n;
      EXPECT_TRUE(drain_until(flood, [&] {
        return flood.answers().retries >= sent && srv.load().handshakes == 4 &&
               flood.repeats_sent() >= sent * c.repeats;
      })) << srv.load().handshakes << " in progress";
    }
    for (int i = 0; i < 5; ++i) {
      flood.drain(20ms);
      EXPECT_EQ(srv.load().handshakes, 4u);
    }
    // Had the reserve gone to the flood, the client would find no credit,
    // ever.
    auto accepted = connect(srv);
    ASSERT_TRUE(accepted.has_value()) << "the client was kept out";
    EXPECT_EQ(accepted->peer_public_key().value(), client_id_.public_key);
    srv.close("case over");
  }
}

// A token opens one handshake. Its copies, sent again after the handshake
// it opened has ended, are refused: none starts another.
TEST_F(HandshakeLimitsTest, CopiesOfATokenInitialOpenNothingOnceItsHandshakeEnded) {
  auto s = limits(0, 64);
  s->busy_handshake_timeout = 300ms;
  s->retry_token_lifetime = 30s;  // the copies' token stays good
  Endpoint srv = server(s);
  vx_test::FloodClient::Options o{4, "vantorelix/1", 1,
                                  asio::ip::make_address_v4("127.1.0.1")};
  o.copies = 6;
  o.copy_gap = 500ms;
  vx_test::FloodClient flood(srv.local_addr().value(), o);
  ASSERT_TRUE(flood.send_initial(true));
  ASSERT_TRUE(drain_until(flood, [&] { return srv.load().handshakes == 1; }));
  ASSERT_TRUE(drain_until(flood, [&] { return srv.load().handshakes == 0; }));
  const std::size_t before_end = flood.copies_sent();
  // Each copy that started a handshake would hold it for 300 ms: far longer
  // than the looks between reads.
  bool reopened = false;
  EXPECT_TRUE(drain_until(flood, [&] {
    reopened = reopened || srv.load().handshakes > 0;
    return flood.copies_due() == 0;
  }));
  for (int i = 0; i < 10 && !reopened; ++i) {
    flood.drain(50ms);
    reopened = srv.load().handshakes > 0;
  }
  EXPECT_FALSE(reopened);
  ASSERT_LT(before_end, 6u) << "no copy came after the handshake ended";
}

// Copies of a token Initial into the handshakes it opened keep them no
// longer: at the cap the oldest, theirs, give way before a real client's,
// which has not been heard from since its own token Initial.
TEST_F(HandshakeLimitsTest, RepeatedTokenInitialsAreNoProgressAndGiveWayFirst) {
  auto s = limits(0, 3);  // every client proves its address; three places
  s->max_half_open_per_source = 8;
  Endpoint srv = server(s);
  vx_test::FloodClient::Options o{8, "vantorelix/1", 8,
                                  asio::ip::make_address_v4("127.1.0.1")};
  o.copies = 10;
  o.copy_gap = 10ms;
  vx_test::FloodClient flood(srv.local_addr().value(), o);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(flood.send_initial(true));
  ASSERT_TRUE(drain_until(flood, [&] {
    return srv.load().handshakes == 2 && flood.copies_due() == 0;
  }));

  vx_test::UdpRelay relay(srv.local_addr().value(), {}, 5);
  relay.swallow_client_after_token();
  Endpoint cli = client();
  auto conn = rt_.spawn(with_timeout(kPatience, cli.connect(relay.addr(),
                                                            kServerName)));
  ASSERT_TRUE(eventually([&] { return srv.load().handshakes == 3; }, kPatience));

  // One more at the cap takes the place of a flood's handshake.
  ASSERT_TRUE(flood.send_initial(true));
  ASSERT_TRUE(drain_until(flood, [&] { return flood.answers().retries >= 3; }));
  flood.drain(300ms);  // its token Initial is read
  EXPECT_EQ(srv.load().handshakes, 3u);

  relay.limit_client_packets(-1);
  auto c = conn.wait();
  ASSERT_TRUE(c && *c && **c) << "the real client's handshake gave way";
  client_conns_.push_back(std::move(***c));
}

// A link that goes dark right after the server's first answer (a quiet
// server's flight, or a busy one's Retry) and comes back before the client
// gives up ends in a connection: the server keeps the handshake, or honours
// the token, as long as a client waits for its own.
TEST_F(HandshakeLimitsTest, ALinkDarkAfterTheFirstAnswerConnectsOnceItIsBack) {
  struct Case {
    const char* name;
    std::size_t retry_threshold;
  };
  const Case cases[] = {
      {"a quiet server's flight", 64},
      {"a busy server's Retry", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<TransportSettings>();  // its time-outs
    s->retry_threshold = c.retry_threshold;
    Endpoint srv = server(s);
    vx_test::UdpRelay relay(srv.local_addr().value(), {}, 7);
    relay.dark_after_server_packets(1);
    Endpoint cli = client();
    auto acc = rt_.spawn(with_timeout(kPatience, srv.accept()));
    auto conn = rt_.spawn(
        with_timeout(kPatience, cli.connect(relay.addr(), kServerName)));
    ASSERT_TRUE(eventually([&] { return relay.dark(); }, kPatience));
    std::this_thread::sleep_for(3500ms);
    relay.blackhole(false);
    expect_connected(conn, acc);
    srv.close("case over");
  }
}

// A host on the client's own address floods proven handshakes, taking the
// address's credit as it comes back: the client is told to start again
// rather than left to its time-out, and connects once the flood stops.
TEST_F(HandshakeLimitsTest, AClientRefusedForCreditConnectsOnceTheFloodOnItsAddressStops) {
  auto s = limits(0, 64);  // every client proves its address
  s->max_half_open_per_source = 64;
  s->proven_handshake_burst = 1;
  s->proven_handshakes_per_second = 1;
  Endpoint srv = server(s);
  std::atomic<bool> stop{false};
  std::thread mate([&] {
    vx_test::FloodClient flood(srv.local_addr().value(), {16, "vantorelix/1"});
    while (!stop) {
      flood.send_initial(true);
      flood.drain(20ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  Endpoint cli = client();
  auto acc = rt_.spawn(with_timeout(kPatience, srv.accept()));
  auto conn = rt_.spawn(with_timeout(
      kPatience, cli.connect(srv.local_addr().value(), kServerName)));
  // Longer than a token used to be good for.
  std::this_thread::sleep_for(3500ms);
  stop = true;
  mate.join();
  expect_connected(conn, acc);
}

TEST_F(HandshakeLimitsTest, AHandshakeThatNeverFinishesEndsAtTheHandshakeTimeout) {
  auto s = limits(64, 256);
  s->handshake_timeout = 300ms;
  Endpoint srv = server(s);
  vx_test::FloodClient flood(srv.local_addr().value());
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(flood.send_initial());
  ASSERT_TRUE(drain_until(flood, [&] { return flood.answers().handshakes > 0; }));
  // Long before the engine's own default of 10 s, however slow the machine.
  EXPECT_TRUE(drain_until(flood, [&] {
    const auto l = srv.load();
    return l.handshakes == 0 && l.connections == 0;
  }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // A handshake that does finish is not held to it afterwards.
  auto accepted = connect(srv);
  ASSERT_TRUE(accepted.has_value());
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(accepted->close_reason().has_value());
}

TEST_F(HandshakeLimitsTest, ARefusedProtocolGetsItsCloseAtOnceAndLeavesNothing) {
  auto s = std::make_shared<TransportSettings>();
  // A refusal left to time out would come after this, long past the wait.
  s->idle_timeout = 60s;
  Endpoint srv = server(s);
  auto code = vx_test::first_answer_close(srv.local_addr().value(),
                                          "other/9", kPatience);
  ASSERT_TRUE(code.has_value());
  // The TLS alert, as a crypto error.
  EXPECT_GE(*code, 0x100u);
  EXPECT_LT(*code, 0x200u);
  EXPECT_TRUE(eventually(
      [&] { return srv.load().connections == 0 && srv.load().handshakes == 0; },
      kPatience));
}

TEST_F(HandshakeLimitsTest, StatelessResetsAreRateLimited) {
  auto s = std::make_shared<TransportSettings>();
  s->stateless_resets_per_second = 20;
  s->stateless_reset_burst = 5;
  Endpoint srv = server(s);
  vx_test::FloodClient flood(srv.local_addr().value());
  using Clock = std::chrono::steady_clock;
  const auto resets = [&] { return flood.answers().resets; };
  // Reads answers until at least `want` came and then none for a while (the
  // server answers one every 50 ms while it still reads junk); returns when
  // the last one came.
  const auto collect = [&](std::size_t want) {
    const auto give_up = Clock::now() + kPatience;
    auto last = Clock::now();
    while (Clock::now() < give_up &&
           (resets() < want || Clock::now() - last < 500ms)) {
      const std::size_t before = resets();
      flood.drain(10ms);
      if (resets() != before) last = Clock::now();
    }
    return last;
  };

  // Both server lanes read the junk at once and share one budget.
  const auto started = Clock::now();
  for (int i = 0; i < 200; ++i) flood.send_junk(100);
  const auto last = collect(5);
  // The burst, and what the rate refilled while the server read the junk,
  // which it did between the first send and the last answer.
  const double seconds = std::chrono::duration<double>(last - started).count();
  const auto most = static_cast<std::size_t>(5 + 20 * seconds + 1);
  EXPECT_GE(resets(), 5u);
  EXPECT_LE(resets(), most) << "in " << seconds << " s";
  EXPECT_LT(most, 200u) << "too slow to tell";

  // Idle for longer than the burst takes to refill: a burst's worth again.
  std::this_thread::sleep_for(300ms);
  const std::size_t first = resets();
  for (int i = 0; i < 10; ++i) flood.send_junk(100);
  collect(first + 5);
  EXPECT_GE(resets() - first, 5u);
}

TEST_F(HandshakeLimitsTest, AnIdlePeerCanOpenFewStreamsAndParkLittleOnThem) {
  Endpoint srv = server(std::make_shared<TransportSettings>());
  auto accepted = connect(srv);  // and never read
  ASSERT_TRUE(accepted.has_value());
  Connection& c = client_conns_.back();
  const TransportSettings defaults;
  for (std::uint64_t i = 0; i < defaults.max_peer_streams; ++i) {
    auto bi = rt_.block_on(with_timeout(kPatience, c.open_bi()));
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
