#include "core/quic/endpoint.h"
#include "core/quic/stream_test_support.h"
#include "core/quic/connection_core.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "tests/attack/flood_client.h"
#include "tests/support/udp_relay.h"

namespace core::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

const udp::endpoint kLoopback0{asio::ip::make_address("127.0.0.1"), 0};
constexpr char kServerName[] = "desktop.vantorelix.local";

using vx_test::UdpRelay;

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

std::shared_ptr<const std::vector<std::uint8_t>> shared(Bytes b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest()
      : rt_(4),
        server_id_(crypto::generate_identity().value()),
        client_id_(crypto::generate_identity().value()),
        server_trust_(crypto::PeerTrustStore::create()),
        client_trust_(crypto::PeerTrustStore::create()) {
    server_trust_->pin_peer_key(client_id_.public_key);
    client_trust_->pin_peer_key(server_id_.public_key);
  }
  ~EndpointTest() override {
    for (auto& e : endpoints_) e.close("test over");
    endpoints_.clear();
  }

  std::shared_ptr<TransportSettings> settings() {
    return std::make_shared<TransportSettings>();
  }
  Endpoint server(std::shared_ptr<const TransportSettings> s = nullptr) {
    auto e = create_server_endpoint(rt_, kLoopback0, server_id_, server_trust_,
                                    std::move(s));
    EXPECT_TRUE(e.has_value()) << to_text(e.error());
    endpoints_.push_back(*e);
    return *e;
  }
  Endpoint client(std::shared_ptr<const TransportSettings> s = nullptr,
                  const crypto::DeviceIdentity* id = nullptr) {
    auto e = create_client_endpoint(rt_, id ? *id : client_id_, client_trust_,
                                    std::move(s));
    EXPECT_TRUE(e.has_value()) << to_text(e.error());
    endpoints_.push_back(*e);
    return *e;
  }
  static udp::endpoint addr_of(const Endpoint& e) {
    return e.local_addr().value();
  }

  // Runs `t` to its end, failing the test instead of hanging.
  template <class T>
  T run(Task<T> t, std::chrono::milliseconds limit = 20s) {
    auto r = rt_.block_on(with_timeout(limit, std::move(t)));
    if (!r || !*r) {
      // No value to go on with: stop here rather than hang or read garbage.
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return std::move(**r);
  }

  void pause(std::chrono::milliseconds d) {
    EXPECT_TRUE(rt_.block_on(sleep_for(d)).has_value());
  }

  // Connects a client through `via` (the server itself if unset) and
  // returns both ends.
  // A client that failed stops the test here: its server end never comes.
  std::pair<Connection, Connection> pair(Endpoint& srv, Endpoint& cli,
                                         std::optional<udp::endpoint> via = {}) {
    auto acc = rt_.spawn(with_timeout(20s, srv.accept()));
    auto c = run(cli.connect(via.value_or(addr_of(srv)), kServerName));
    if (!c) {
      ADD_FAILURE() << "connect: " << to_text(c.error());
      std::abort();
    }
    auto s = acc.wait();
    if (!s || !*s || !**s) {
      ADD_FAILURE() << "the server did not accept the client";
      std::abort();
    }
    return {std::move(***s), std::move(*c)};
  }

  void stream_for(Connection& tx, Connection& rx, std::uint32_t& next,
                  std::chrono::milliseconds d);
  bool flows_again(Connection& tx, Connection& rx, std::uint32_t& next,
                   std::chrono::milliseconds limit);

  Runtime rt_;
  crypto::DeviceIdentity server_id_, client_id_;
  std::shared_ptr<crypto::PeerTrustStore> server_trust_, client_trust_;
  std::vector<Endpoint> endpoints_;
};

using testing::read_all;
using testing::write_and_finish;

TEST_F(EndpointTest, PinnedPeersConnectSeeEachOtherAndExportTheSameBytes) {
  Endpoint srv = server();
  Endpoint cli = client();
  auto [s1, c1] = pair(srv, cli);
  EXPECT_EQ(s1.peer_public_key().value(), client_id_.public_key);
  EXPECT_EQ(c1.peer_public_key().value(), server_id_.public_key);
  EXPECT_EQ(c1.remote_addr(), addr_of(srv));
  EXPECT_EQ(s1.remote_addr().port(), addr_of(cli).port());
  EXPECT_GT(c1.rtt().count(), 0);

  auto a = s1.export_sas_keying_material();
  auto b = c1.export_sas_keying_material();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto [s2, c2] = pair(srv, cli);
  EXPECT_NE(s2.export_sas_keying_material().value(), *a);
  EXPECT_EQ(s2.export_sas_keying_material().value(),
            c2.export_sas_keying_material().value());

  // A stream each way on one bidirectional stream, ending cleanly.
  auto opened = run(c1.open_bi());
  ASSERT_TRUE(opened.has_value());
  const Bytes hello = pattern(3000, 1), reply = pattern(5, 2);
  auto sent = rt_.spawn(write_and_finish(std::move(opened->send), hello));
  auto acc = run(s1.accept_bi());
  ASSERT_TRUE(acc.has_value());
  EXPECT_EQ(run(read_all(std::move(acc->recv))), hello);
  EXPECT_TRUE(sent.wait().value());
  EXPECT_TRUE(run(write_and_finish(std::move(acc->send), reply)));
  EXPECT_EQ(run(read_all(std::move(opened->recv))), reply);

  // Later in the connection's life, after the streams: still the same keys.
  EXPECT_EQ(peer_public_key(s1).value(), client_id_.public_key);
  EXPECT_EQ(peer_public_key(c1).value(), server_id_.public_key);
  EXPECT_EQ(peer_public_key(s2).value(), client_id_.public_key);
}

TEST_F(EndpointTest, ReadExactFailsWhenTheStreamEndsEarly) {
  Endpoint srv = server();
  Endpoint cli = client();
  auto [s, c] = pair(srv, cli);
  auto bi = run(c.open_bi()).value();
  EXPECT_TRUE(run(write_and_finish(std::move(bi.send), pattern(3, 3))));
  auto in = run(s.accept_bi()).value();
  auto r = run([](RecvStream rs) -> Task<Expected<void, TransportError>> {
    Bytes four(4);
    co_return co_await rs.read_exact(four);
  }(std::move(in.recv)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(to_text(r.error()), "QUIC connection error: stream finished early");
}

TEST_F(EndpointTest, UnpinnedClientIsRefusedUntilPairingIsOpen) {
  Endpoint srv = server();
  auto stranger = crypto::generate_identity().value();
  Endpoint cli = client(nullptr, &stranger);
  auto acc = rt_.spawn(srv.accept());
  auto c = run(cli.connect(addr_of(srv), kServerName));
  ASSERT_FALSE(c.has_value());
  // Refused by an alert from the server, not left to time out.
  EXPECT_EQ(to_text(c.error()).rfind(
                "QUIC connection error: the cryptographic handshake failed: "
                "TLS alert",
                0),
            0u)
      << to_text(c.error());
  // The refused client never reached accept().
  EXPECT_FALSE(acc.is_finished());
  acc.cancel();

  server_trust_->set_accept_pairing_clients(true);
  auto [s, c2] = pair(srv, cli);
  EXPECT_EQ(s.peer_public_key().value(), stranger.public_key);
}

TEST_F(EndpointTest, ClientRefusesAnUnpinnedServer) {
  Endpoint srv = server();
  auto other = crypto::PeerTrustStore::create();
  auto cli = create_client_endpoint(rt_, client_id_, other).value();
  endpoints_.push_back(cli);
  auto acc = rt_.spawn(srv.accept());
  auto c = run(cli.connect(addr_of(srv), kServerName));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(to_text(c.error()).rfind(
                "QUIC connection error: the cryptographic handshake failed: "
                "TLS alert",
                0),
            0u)
      << to_text(c.error());
  EXPECT_FALSE(acc.is_finished());
  acc.cancel();
}

TEST_F(EndpointTest, CloseCodeAndReasonReachThePeer) {
  Endpoint srv = server();
  Endpoint cli = client();
  auto [s1, c1] = pair(srv, cli);
  close_connection(s1, "expected pair request");
  auto got = run(c1.closed());
  EXPECT_EQ(got.kind, ConnectionClose::Kind::ApplicationClosed);
  EXPECT_EQ(got.code, 0u);
  EXPECT_EQ(got.reason, "expected pair request");
  auto d = run(c1.read_datagram());
  EXPECT_FALSE(d.has_value());

  // Closing the endpoint ends every connection with its reason.
  auto [s2, c2] = pair(srv, cli);
  auto [s3, c3] = pair(srv, cli);
  close_server_endpoint(srv);
  for (Connection* c : {&c2, &c3}) {
    auto r = run(c->closed());
    EXPECT_EQ(r.kind, ConnectionClose::Kind::ApplicationClosed);
    EXPECT_EQ(r.reason, "server shutdown");
  }
  auto after = run(srv.accept());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(to_text(after.error()), "QUIC connection error: endpoint closed");

  // A handle that never held a connection closes nothing.
  Connection empty;
  empty.close({});
  close_connection(empty, "nothing to close");
  EXPECT_FALSE(empty);
}

TEST_F(EndpointTest, PortInUseIsAnIoError) {
  Endpoint srv = server();
  auto again = create_server_endpoint(rt_, addr_of(srv), server_id_,
                                      server_trust_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, TransportError::Kind::Io);
  EXPECT_EQ(to_text(again.error()).rfind("network I/O error: ", 0), 0u);
}

TEST_F(EndpointTest, DatagramsThatFitArriveAndOthersAreRefused) {
  Endpoint srv = server();
  Endpoint cli = client();
  auto [s, c] = pair(srv, cli);
  // A media datagram: 16-byte header and a 1,120-byte shard.
  const Bytes media = pattern(16 + 1120, 7);
  ASSERT_TRUE(send_datagram(c, shared(media)).has_value());
  EXPECT_EQ(run(s.read_datagram()).value(), media);

  const std::size_t max = c.max_datagram_size();
  ASSERT_GE(max, media.size());
  ASSERT_TRUE(send_datagram(c, shared(pattern(max, 8))).has_value());
  EXPECT_EQ(run(s.read_datagram()).value(), pattern(max, 8));
  // Path MTU discovery may raise the limit between two calls, so the refused
  // size is one no packet of ours can ever carry.
  const std::size_t over = detail::MAX_UDP_PAYLOAD + 1;
  auto big = send_datagram(c, shared(pattern(over, 9)));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(to_text(big.error()).rfind(
                fmt::format("QUIC connection error: datagram too large ({} "
                            "bytes, at most ",
                            over),
                0),
            0u);
}

TEST_F(EndpointTest, ABatchOfDatagramsArrivesInOrderUntilARefusedOne) {
  Endpoint srv = server();
  Endpoint cli = client();
  auto [s, c] = pair(srv, cli);
  // Runs of equal sizes with shorter ones between leave in segmented sends
  // whose pieces must come apart exactly where they were cut.
  std::vector<std::shared_ptr<const Bytes>> batch;
  const std::size_t sizes[] = {1136, 1136, 1136, 200, 1136, 1136, 1, 1136};
  for (int round = 0; round < 8; ++round)
    for (std::size_t n : sizes)
      batch.push_back(shared(pattern(n, static_cast<std::uint32_t>(batch.size()))));
  EXPECT_EQ(c.send_datagrams(batch), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    ASSERT_EQ(run(s.read_datagram()).value(), *batch[i]) << "datagram " << i;

  // One no packet can carry stops the batch; those before it still go.
  std::vector<std::shared_ptr<const Bytes>> mixed = {
      shared(pattern(100, 1)), shared(pattern(100, 2)),
      shared(pattern(detail::MAX_UDP_PAYLOAD + 1, 3)), shared(pattern(100, 4))};
  std::optional<TransportError> why;
  EXPECT_EQ(c.send_datagrams(mixed, &why), 2u);
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(to_text(*why).rfind("QUIC connection error: datagram too large", 0),
            0u);
  EXPECT_EQ(run(s.read_datagram()).value(), pattern(100, 1));
  EXPECT_EQ(run(s.read_datagram()).value(), pattern(100, 2));
  auto none = rt_.block_on(with_timeout(50ms, s.read_datagram())).value();
  EXPECT_FALSE(none.has_value());
}

TEST_F(EndpointTest, DatagramBuffersRefuseSendsAndDropTheOldestReceived) {
  auto small = settings();
  small->datagram_send_buffer = 3000;
  small->datagram_receive_buffer = 2500;
  Endpoint srv = server(small);
  Endpoint cli = client(small);
  {
    // With no acknowledgements coming back the congestion window runs out,
    // and what queues behind it meets the send buffer's limit.
    UdpRelay relay(addr_of(srv), {}, 3);
    auto [stuck_s, stuck_c] = pair(srv, cli, relay.addr());
    relay.blackhole(true);
    std::string refused;
    for (std::uint32_t i = 0; i < 2000 && refused.empty(); ++i) {
      auto r = stuck_c.send_datagram(shared(pattern(1000, i)));
      if (!r) refused = to_text(r.error());
    }
    EXPECT_EQ(refused, "QUIC connection error: datagram send buffer full");
  }
  auto [s, c] = pair(srv, cli);
  // Five arrive unread; the receive buffer keeps the newest two.
  for (std::uint32_t i = 10; i < 15; ++i) {
    while (!c.send_datagram(shared(pattern(1000, i)))) pause(1ms);
    pause(5ms);
  }
  pause(50ms);
  EXPECT_EQ(run(s.read_datagram()).value(), pattern(1000, 13));
  EXPECT_EQ(run(s.read_datagram()).value(), pattern(1000, 14));
  auto none = rt_.block_on(with_timeout(50ms, s.read_datagram())).value();
  EXPECT_FALSE(none.has_value());
}

TEST_F(EndpointTest, LossyPathDeliversStreamsExactlyAndDatagramsIntact) {
  auto s = settings();
  // Loss recovery is under test here, not flow control: windows of the
  // size a bulk stream gets, so 5 MB does not cross the lossy relay in
  // control-sized steps.
  s->stream_window = 4 << 20;
  s->connection_window = 8 << 20;
  Endpoint srv = server(s);
  Endpoint cli = client(s);
  UdpRelay relay(addr_of(srv), {0.10, 0.05, 0.10}, 20261215);
  auto [sc, cc] = pair(srv, cli, relay.addr());

  const Bytes big = pattern(5 << 20, 42);
  auto bi = run(cc.open_bi()).value();
  auto writer = rt_.spawn(write_and_finish(std::move(bi.send), big));
  auto in = run(sc.accept_bi(), 60s).value();
  auto reader = rt_.spawn(read_all(std::move(in.recv)));

  // Datagrams meanwhile: each carries its index and a checksum pattern.
  int sent = 0;
  for (std::uint32_t i = 0; i < 200; ++i) {
    Bytes d = pattern(1136, 1000 + i);
    std::memcpy(d.data(), &i, sizeof i);
    if (cc.send_datagram(shared(std::move(d)))) ++sent;
    if (i % 20 == 0) pause((1ms));
  }
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(writer.wait().value());
  EXPECT_EQ(reader.wait().value(), big);
  int received = 0;
  for (;;) {
    auto d = rt_.block_on(with_timeout(100ms, sc.read_datagram())).value();
    if (!d) break;
    ASSERT_TRUE(d->has_value());
    std::uint32_t i;
    std::memcpy(&i, (*d)->data(), sizeof i);
    Bytes want = pattern(1136, 1000 + i);
    std::memcpy(want.data(), &i, sizeof i);
    EXPECT_EQ(**d, want) << "datagram " << i;
    ++received;
  }
  EXPECT_LE(received, 200 * 2);
  EXPECT_FALSE(cc.close_reason().has_value());
  EXPECT_FALSE(sc.close_reason().has_value());
}

// A media datagram that carries its index.
std::shared_ptr<const Bytes> numbered(std::uint32_t i) {
  Bytes d = pattern(1136, i);
  std::memcpy(d.data(), &i, sizeof i);
  return shared(std::move(d));
}

std::uint32_t number_of(const Bytes& d) {
  std::uint32_t i = 0;
  std::memcpy(&i, d.data(), std::min(d.size(), sizeof i));
  return i;
}

// Pushes `tx`'s media for `d` or until it closes, a few datagrams every few
// milliseconds, as a phone streams (what the send buffer refuses is
// skipped), reading and dropping what reaches `rx` meanwhile.
void EndpointTest::stream_for(Connection& tx, Connection& rx,
                              std::uint32_t& next,
                              std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end && !tx.close_reason()) {
    for (int k = 0; k < 8; ++k) (void)tx.send_datagram(numbered(next++));
    while (auto d = rt_.block_on(with_timeout(2ms, rx.read_datagram())).value())
      if (!d->has_value()) break;  // closed
  }
}

// Whether, streaming on, a datagram pushed from now on reaches `rx` within
// `limit`.
bool EndpointTest::flows_again(Connection& tx, Connection& rx,
                               std::uint32_t& next,
                               std::chrono::milliseconds limit) {
  const std::uint32_t from = next;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (int k = 0; k < 8; ++k) (void)tx.send_datagram(numbered(next++));
    while (auto d = rt_.block_on(with_timeout(5ms, rx.read_datagram())).value()) {
      if (!d->has_value()) return false;
      if (number_of(**d) >= from) return true;
    }
  }
  return false;
}

TEST_F(EndpointTest, DatagramsFlowAgainAfterTheLinkDropsOutWithTheWindowFull) {
  // The link goes while the sender streams, so every packet in flight is
  // lost and the window fills with packets that carry only datagrams; when
  // it comes back, the sender must find that out by itself. Either role.
  for (const bool client_sends : {true, false}) {
    SCOPED_TRACE(client_sends ? "client sends" : "server sends");
    Endpoint srv = server();
    Endpoint cli = client();
    UdpRelay relay(addr_of(srv), {}, 7);
    auto [s, c] = pair(srv, cli, relay.addr());
    Connection& tx = client_sends ? c : s;
    Connection& rx = client_sends ? s : c;
    std::uint32_t next = 0;
    stream_for(tx, rx, next, 200ms);
    relay.blackhole(true);
    stream_for(tx, rx, next, 300ms);
    relay.blackhole(false);
    // Far within the idle time-out, which the keep-alives never let fire.
    EXPECT_TRUE(flows_again(tx, rx, next, 5s));
    EXPECT_FALSE(tx.close_reason().has_value());
  }
}

TEST_F(EndpointTest, AClientSeenFromANewAddressAndPortGoesOn) {
  // What the desktop sees of a phone whose address changed: the same
  // connection from another address and port, the old one gone.
  Endpoint srv = server();
  Endpoint cli = client();
  UdpRelay relay(addr_of(srv), {}, 9, asio::ip::make_address_v4("127.0.0.2"));
  auto [s, c] = pair(srv, cli, relay.addr());
  EXPECT_EQ(s.remote_addr(), relay.source());
  relay.move_source(asio::ip::make_address_v4("127.0.0.3"));
  std::uint32_t next = 0;
  EXPECT_TRUE(flows_again(c, s, next, 5s));
  EXPECT_TRUE(flows_again(s, c, next, 5s));
  EXPECT_EQ(s.remote_addr(), relay.source());
}

TEST_F(EndpointTest, IdleTimeoutEndsAVanishedPeerAndKeepAliveKeepsAHealthyOne) {
  auto quick = settings();
  // Short, but long enough that a handshake on a loaded machine (sanitizer
  // builds, every core busy) still gets through; the keep-alive comes ten
  // times within it, so a stalled scheduler does not end the healthy pair.
  quick->idle_timeout = 2s;
  quick->keep_alive_interval = 200ms;
  Endpoint srv = server(quick);
  Endpoint cli = client(quick);
  UdpRelay relay(addr_of(srv), {}, 1);
  auto [vanishing_s, vanishing_c] = pair(srv, cli, relay.addr());
  auto [healthy_s, healthy_c] = pair(srv, cli);

  // The vanishing client streams into the drop-out: the probes of its full
  // window go unanswered like everything else, and its time-out ends it.
  std::uint32_t next = 0;
  stream_for(vanishing_c, vanishing_s, next, 200ms);
  relay.blackhole(true);
  stream_for(vanishing_c, vanishing_s, next, 4s);
  auto gone = run(vanishing_s.closed());
  EXPECT_EQ(gone.kind, ConnectionClose::Kind::TimedOut);
  EXPECT_EQ(to_text(gone), "timed out");
  EXPECT_EQ(run(vanishing_c.closed()).kind, ConnectionClose::Kind::TimedOut);

  // Well past the idle timeout, the directly connected pair is still up.
  pause(1s);
  EXPECT_FALSE(healthy_s.close_reason().has_value());
  EXPECT_FALSE(healthy_c.close_reason().has_value());
  ASSERT_TRUE(healthy_c.send_datagram(shared(pattern(10, 5))).has_value());
  EXPECT_EQ(run(healthy_s.read_datagram()).value(), pattern(10, 5));
}

TEST_F(EndpointTest, AStalledHandshakeDoesNotHoldUpAccept) {
  Endpoint srv = server();
  Endpoint stalled = client();
  UdpRelay relay(addr_of(srv), {}, 2);
  relay.limit_client_packets(1);  // the Initial goes through, nothing else
  auto hanging = rt_.spawn(stalled.connect(relay.addr(), kServerName));
  pause((20ms));
  Endpoint cli = client();
  auto [s, c] = pair(srv, cli);
  EXPECT_EQ(s.peer_public_key().value(), client_id_.public_key);
  EXPECT_FALSE(hanging.is_finished());
  hanging.cancel();
  EXPECT_FALSE(hanging.wait().has_value());
}

// The client of a handshake that gave way is told so at once, and dials
// again at once: its handshake time-out here is two minutes.
TEST_F(EndpointTest, TheOldestHandshakeOfAFullAddressGivesWayAndItsClientRedials) {
  auto s = settings();
  s->max_half_open_per_source = 3;
  s->idle_timeout = 120s;
  s->handshake_timeout = 120s;
  s->busy_handshake_timeout = 120s;
  s->handshake_answer_time = 0ms;  // who gives way, not when
  // Until the stalled client's address is proven, the server may send it
  // no more than three times the one Initial it got. Probes at the usual
  // initial RTT spend that within a tenth of a second, after which not even
  // the close may go, and a loaded machine takes longer to get to the
  // eviction; at this one the first probe is due long after the test.
  s->initial_rtt = 10s;
  Endpoint srv = server(s);
  Endpoint stalled = client(s);
  UdpRelay relay(addr_of(srv), {}, 2);
  relay.limit_client_packets(1);  // the Initial goes through, nothing else
  auto acc = rt_.spawn(with_timeout(20s, srv.accept()));
  auto hanging = rt_.spawn(with_timeout(20s, stalled.connect(relay.addr(), kServerName)));
  const auto in_progress = [&](std::size_t n) {
    for (int i = 0; i < 2000 && srv.load().handshakes != n; ++i) pause(10ms);
    return srv.load().handshakes == n;
  };
  ASSERT_TRUE(in_progress(1));
  // The other places of its address (the relay's, 127.0.0.1) go to
  // handshakes that never finish.
  vx_test::FloodClient flood(addr_of(srv));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(flood.send_initial());
  ASSERT_TRUE(in_progress(3));
  EXPECT_FALSE(hanging.is_finished());
  // One more from there proves its address and takes the oldest place.
  const int before = relay.client_packets();
  relay.limit_client_packets(-1);
  ASSERT_TRUE(flood.send_initial(true));
  for (int i = 0; i < 400 && flood.answers().retries == 0; ++i) flood.drain(50ms);
  // Its redial takes the oldest of the flood's in turn, and connects.
  auto r = hanging.wait();
  ASSERT_TRUE(r && *r) << "the stalled client was not told";
  ASSERT_TRUE(**r) << to_text((**r).error());
  EXPECT_GT(relay.client_packets(), before + 1);
  auto accepted = acc.wait();
  ASSERT_TRUE(accepted && *accepted && **accepted);
}

// A client whose handshake is younger than its answer time (its Handshake
// packets are lost here, as if still on their way) beside ones that sent
// a single Initial: at its address's cap none gives way to a newcomer.
TEST_F(EndpointTest, AtAFullAddressAYoungHandshakeIsKept) {
  auto s = settings();
  s->max_half_open_per_source = 3;
  s->idle_timeout = 120s;
  s->handshake_timeout = 120s;
  s->busy_handshake_timeout = 120s;
  s->handshake_answer_time = 60s;  // however slowly the test runs
  // The server repeats nothing unasked meanwhile, so each flight the flood
  // gets back is an answer.
  s->initial_rtt = 10s;
  Endpoint srv = server(s);
  Endpoint talking = client();
  UdpRelay relay(addr_of(srv), {}, 2);
  relay.initials_only_from_client(true);
  auto connecting =
      rt_.spawn(with_timeout(20s, talking.connect(relay.addr(), kServerName)));
  const auto in_progress = [&](std::size_t n) {
    for (int i = 0; i < 2000 && srv.load().handshakes != n; ++i) pause(10ms);
    return srv.load().handshakes == n;
  };
  ASSERT_TRUE(in_progress(1));
  // Its address (the relay's, 127.0.0.1) fills with handshakes that never
  // go on; one more proves its address and finds no place.
  vx_test::FloodClient flood(addr_of(srv));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(flood.send_initial());
  ASSERT_TRUE(in_progress(3));
  for (int i = 0; i < 400 && flood.answers().handshakes < 2; ++i)
    flood.drain(50ms);
  const std::size_t flights = flood.answers().handshakes;
  ASSERT_TRUE(flood.send_initial(true));
  for (int i = 0; i < 400 && flood.answers().retries == 0; ++i) flood.drain(50ms);
  flood.drain(300ms);  // its token Initial is read
  EXPECT_EQ(flood.answers().handshakes, flights) << "it took a place";
  EXPECT_TRUE(in_progress(3));
  // The client's Handshake packets get through from now on; had it given
  // way, it would have been told and dialled again.
  const int before = relay.client_packets();
  relay.initials_only_from_client(false);
  auto r = connecting.wait();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(**r) << to_text((**r).error());
  EXPECT_LT(relay.client_packets() - before, 10) << "it dialled again";
}

TEST_F(EndpointTest, WithEveryPlaceTakenTheAddressHoldingTheMostGivesWay) {
  auto s = settings();
  s->max_half_open = 4;
  s->idle_timeout = 120s;
  s->handshake_timeout = 120s;
  s->busy_handshake_timeout = 120s;
  s->handshake_answer_time = 0ms;
  // As above: the server keeps room to send the stalled client a close, so
  // one it should not get would show.
  s->initial_rtt = 10s;
  Endpoint srv = server(s);
  Endpoint stalled = client(s);
  UdpRelay relay(addr_of(srv), {}, 2);
  relay.limit_client_packets(1);
  auto hanging = rt_.spawn(with_timeout(20s, stalled.connect(relay.addr(), kServerName)));
  const auto in_progress = [&](std::size_t n) {
    for (int i = 0; i < 2000 && srv.load().handshakes != n; ++i) pause(10ms);
    return srv.load().handshakes == n;
  };
  ASSERT_TRUE(in_progress(1));
  // The oldest of all, but alone on its address: a flood from another
  // address takes the other places and then pushes out its own.
  vx_test::FloodClient flood(addr_of(srv),
                             {4, "vantorelix/1", 1, asio::ip::make_address_v4("127.1.0.1")});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flood.send_initial());
  ASSERT_TRUE(in_progress(4));
  for (int i = 0; i < 400 && flood.answers().handshakes < 3; ++i)
    flood.drain(50ms);
  const std::size_t flights = flood.answers().handshakes;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(flood.send_initial(true));
  for (int i = 0; i < 400 && flood.answers().retries < 3; ++i) flood.drain(50ms);
  EXPECT_EQ(flood.answers().retries, 3u);
  // Each took a place, its own address's oldest.
  for (int i = 0; i < 400 && flood.answers().handshakes < flights + 3; ++i)
    flood.drain(50ms);
  EXPECT_GE(flood.answers().handshakes, flights + 3);
  EXPECT_TRUE(in_progress(4));
  // Its close would have come at once.
  pause(300ms);
  EXPECT_FALSE(hanging.is_finished());
  hanging.cancel();
  (void)hanging.wait();
}

TEST_F(EndpointTest, ManyConnectionsAtOnce) {
  // Fifty-odd handshakes at once on a loaded machine can each go silent for
  // longer than the default idle timeout; then the client times out, or the
  // server gave up first and resets it. Neither is what this test is about.
  auto patient = settings();
  patient->idle_timeout = 120s;
  patient->handshake_timeout = 120s;
  patient->busy_handshake_timeout = 120s;
  // All from one address at once, which a phone never does.
  patient->max_half_open_per_source = 64;
  patient->proven_handshake_burst = 64;
  Endpoint srv = server(patient);
  Endpoint cli = client(patient);
  // The accept side answers every stream with its own bytes.
  auto acceptor = rt_.spawn([](Endpoint e, Runtime& rt) -> Task<int> {
    int n = 0;
    for (;;) {
      auto c = co_await e.accept();
      if (!c) co_return n;
      ++n;
      rt.spawn([](Connection conn) -> Task<void> {
        for (;;) {
          auto bi = co_await conn.accept_bi();
          if (!bi) co_return;
          Bytes got = co_await read_all(std::move(bi->recv));
          co_await write_and_finish(std::move(bi->send), got);
        }
      }(std::move(*c)));
    }
  }(srv, rt_));

  // What went wrong, or nothing.
  auto echo = [](Endpoint cli, udp::endpoint to, std::uint32_t seed,
                 int rounds) -> Task<std::string> {
    auto c = co_await cli.connect(to, kServerName);
    if (!c) co_return "connect: " + to_text(c.error());
    for (int i = 0; i < rounds; ++i) {
      auto bi = co_await c->open_bi();
      if (!bi) co_return "open: " + to_text(bi.error());
      Bytes msg = pattern(2000 + seed, seed + i);
      if (!co_await write_and_finish(std::move(bi->send), msg))
        co_return "write failed";
      if (co_await read_all(std::move(bi->recv)) != msg)
        co_return "wrong echo";
    }
    close_connection(*c, "done");
    co_return "";
  };
  std::vector<JoinHandle<std::string>> all;
  for (std::uint32_t i = 0; i < 4; ++i)
    all.push_back(rt_.spawn(echo(cli, addr_of(srv), i, 20)));
  for (std::uint32_t i = 0; i < 50; ++i)
    all.push_back(rt_.spawn(echo(cli, addr_of(srv), 100 + i, 1)));
  for (auto& h : all) EXPECT_EQ(h.wait().value(), "");
  close_server_endpoint(srv);
  EXPECT_EQ(acceptor.wait().value(), 54);
}

TEST_F(EndpointTest, ConnectionsFromSeparatePeersRunOnSeparateWorkers) {
  // The fixture's runtime has four workers, so the server reads its port
  // on four sockets and seats each new connection on the least used one.
  Endpoint srv = server();
  std::vector<std::pair<Connection, Connection>> pairs;
  for (int i = 0; i < 4; ++i) {
    Endpoint cli = client();
    pairs.push_back(pair(srv, cli));
  }
  for (std::size_t i = 0; i < pairs.size(); ++i)
    for (std::size_t j = i + 1; j < pairs.size(); ++j)
      EXPECT_FALSE(pairs[i].first.executor() == pairs[j].first.executor())
          << i << " and " << j << " share a worker";

  // All four carry streams and datagrams at once, each exactly.
  auto exchange = [](Connection s, Connection c,
                     std::uint32_t seed) -> Task<bool> {
    Bytes msg = pattern(300'000, seed);
    auto bi = co_await c.open_bi();
    if (!bi || !co_await write_and_finish(std::move(bi->send), msg))
      co_return false;
    auto in = co_await s.accept_bi();
    if (!in || co_await read_all(std::move(in->recv)) != msg) co_return false;
    for (std::uint8_t k = 0; k < 20; ++k) {
      Bytes d = pattern(1000, seed + k);
      if (!c.send_datagram(shared(d))) co_return false;
      auto got = co_await s.read_datagram();
      if (!got || *got != d) co_return false;
    }
    co_return true;
  };
  std::vector<JoinHandle<bool>> all;
  for (std::uint32_t i = 0; i < pairs.size(); ++i)
    all.push_back(rt_.spawn(exchange(pairs[i].first, pairs[i].second, i)));
  for (auto& h : all) EXPECT_TRUE(h.wait().value());
}

}  // namespace
}  // namespace core::quic

namespace core::quic {
namespace {

TEST_F(EndpointTest, MessagesEchoBackAndForthOnOneStream) {
  Endpoint srv = server();
  Endpoint cli = client();
  auto [s, c] = pair(srv, cli);
  auto bi = run(c.open_bi()).value();
  ASSERT_TRUE(run(bi.send.write_all(pattern(1, 1))).has_value());
  auto in = run(s.accept_bi()).value();
  auto echo = rt_.spawn([](BiStream b) -> Task<int> {
    Bytes one(1);
    if (!co_await b.recv.read_exact(one)) co_return -1;
    Bytes msg(100 << 10);
    for (int i = 0; i < 20; ++i) {
      if (!co_await b.recv.read_exact(msg)) co_return i;
      if (!co_await b.send.write_all(msg)) co_return 100 + i;
    }
    co_return 20;
  }(std::move(in)));
  for (std::uint32_t i = 0; i < 20; ++i) {
    const Bytes msg = pattern(100 << 10, i);
    ASSERT_TRUE(run(bi.send.write_all(msg)).has_value()) << i;
    Bytes back(msg.size());
    ASSERT_TRUE(run(bi.recv.read_exact(back), 5s).has_value()) << i;
    ASSERT_EQ(back, msg) << i;
  }
  EXPECT_EQ(echo.wait().value(), 20);
}

}  // namespace
}  // namespace core::quic

namespace core::quic {
namespace {

// A UDP socket of the test's own, for packets no QUIC stack would send.
struct RawSocket {
  RawSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawSocket() { ::close(fd); }
  void send_to(const udp::endpoint& to, const Bytes& b) const {
    ::sendto(fd, b.data(), b.size(), 0, to.data(), to.size());
  }
  // The next packet within `wait`, or nothing.
  std::optional<Bytes> receive(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes b(65536);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  int fd = -1;
};

TEST_F(EndpointTest, AnUnknownVersionGetsTheVersionsWeSpeakAndJunkNothing) {
  Endpoint srv = server();
  RawSocket raw;
  // A long header of a version nobody speaks, padded as an Initial would be.
  Bytes pkt = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8,
               4, 9, 10, 11, 12};
  pkt.resize(1200, 0);
  raw.send_to(addr_of(srv), pkt);
  auto vn = raw.receive(2s);
  ASSERT_TRUE(vn.has_value());
  ASSERT_GE(vn->size(), 1u + 4 + 1 + 4 + 1 + 8 + 4);
  EXPECT_TRUE((*vn)[0] & 0x80);
  EXPECT_EQ(Bytes(vn->begin() + 1, vn->begin() + 5), Bytes(4, 0));
  // Their source ID comes back as the destination, and the other way round.
  EXPECT_EQ(Bytes(vn->begin() + 5, vn->begin() + 10),
            (Bytes{4, 9, 10, 11, 12}));
  EXPECT_EQ(Bytes(vn->begin() + 10, vn->begin() + 19),
            (Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(vn->begin() + 19, vn->begin() + 23), (Bytes{0, 0, 0, 1}));

  // Too short to be anything, or a short header too short for a reset that
  // is shorter still: no answer.
  raw.send_to(addr_of(srv), Bytes{0x40, 1, 2});
  raw.send_to(addr_of(srv), Bytes(22, 0x41));
  EXPECT_FALSE(raw.receive(200ms).has_value());
}

TEST_F(EndpointTest, AServerThatForgotAConnectionResetsItsPeer) {
  // A server whose state is gone (it was stopped while the client heard
  // nothing) comes back on its port; the client's next packet meets a
  // stateless reset, which the client takes only from the same identity.
  struct Case {
    const char* name;
    bool same_identity;
  };
  for (const Case& c : {Case{"same identity", true}, Case{"other identity", false}}) {
    SCOPED_TRACE(c.name);
    auto first = create_server_endpoint(rt_, kLoopback0, server_id_, server_trust_);
    ASSERT_TRUE(first.has_value());
    const udp::endpoint at = addr_of(*first);
    UdpRelay relay(at, {}, 5);
    Endpoint cli = client();
    auto [s, conn] = pair(*first, cli, relay.addr());
    relay.blackhole(true);
    close_server_endpoint(*first);
    s = Connection();
    first = Endpoint();
    // The old socket goes once its closing period is over.
    auto other = crypto::generate_identity().value();
    const crypto::DeviceIdentity& id = c.same_identity ? server_id_ : other;
    Expected<Endpoint, TransportError> again = unexpected(TransportError::io({}));
    for (int i = 0; i < 200 && !again; ++i) {
      again = create_server_endpoint(rt_, at, id, server_trust_);
      if (!again) pause(10ms);
    }
    ASSERT_TRUE(again.has_value());
    relay.blackhole(false);
    // A probe of the client's own may meet the reset before this datagram.
    auto sent = conn.send_datagram(shared(pattern(100, 1)));
    if (!sent) {
      ASSERT_TRUE(conn.close_reason()) << to_text(sent.error());
    }
    auto ended = rt_.block_on(with_timeout(1s, conn.closed())).value();
    if (c.same_identity) {
      ASSERT_TRUE(ended.has_value());
      EXPECT_EQ(to_text(*ended), "reset by peer");
    } else {
      EXPECT_FALSE(ended.has_value()) << "ended: " << to_text(*ended);
    }
    close_client_endpoint(cli);
    close_server_endpoint(*again);
  }
}

}  // namespace
}  // namespace core::quic
