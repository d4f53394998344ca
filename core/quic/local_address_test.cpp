// A server bound to every address of a host with several: each client is
// answered from the address it sent to, whatever the routing would pick.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/crypto/device_identity.h"
#include "core/crypto/peer_trust_store.h"
#include "core/discovery/test_netns.h"
#include "core/quic/endpoint.h"
#include "core/quic/stream_test_support.h"

namespace core::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using discovery::testing::NetnsPair;

constexpr char kServerName[] = "desktop.vantorelix.local";
constexpr auto kPatience = 20s;

udp::endpoint at(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

int udp_socket_for(const udp::endpoint& peer) {
  const int fd = ::socket(peer.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Any address and port of this side's namespace.
  const udp::endpoint any(peer.protocol(), 0);
  if (::bind(fd, any.data(), static_cast<socklen_t>(any.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One datagram from `fd` within `wait`, with the address it came from.
std::optional<std::pair<Bytes, udp::endpoint>> receive(
    int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  Bytes buf(65536);
  udp::endpoint from;
  socklen_t len = static_cast<socklen_t>(from.capacity());
  const ssize_t n =
      ::recvfrom(fd, buf.data(), buf.size(), 0, from.data(), &len);
  if (n < 0) return std::nullopt;
  from.resize(len);
  buf.resize(static_cast<std::size_t>(n));
  return std::pair(std::move(buf), from);
}

// Sends `packet` to `to` from a fresh socket and returns the source of the
// first answer.
std::optional<std::pair<Bytes, udp::endpoint>> answer_to(
    const udp::endpoint& to, const Bytes& packet) {
  const int fd = udp_socket_for(to);
  if (fd < 0) return std::nullopt;
  ::sendto(fd, packet.data(), packet.size(), 0, to.data(),
           static_cast<socklen_t>(to.size()));
  auto got = receive(fd, kPatience);
  ::close(fd);
  return got;
}

// A client Initial of a version nobody speaks, padded as an Initial must be.
Bytes unknown_version_packet() {
  Bytes p(1200, 0);
  const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4,
                               5,    6,    7,    8,    8,    9, 9, 9, 9, 9,
                               9,    9,    9};
  std::memcpy(p.data(), head, sizeof head);
  return p;
}

// A short-header packet for a connection nobody has.
Bytes unknown_connection_packet() {
  Bytes p(100);
  std::mt19937 g(11);
  for (auto& b : p) b = static_cast<std::uint8_t>(g());
  p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x3f));
  return p;
}

bool is_retry(const Bytes& p) { return !p.empty() && (p[0] & 0xf0) == 0xf0; }

// Forwards one client's datagrams from `front` (on this side's loopback) to
// `server` through a socket of its own, and notes where each answer came
// from. Its sockets live in the namespace of the thread that makes it.
class Tap {
 public:
  explicit Tap(udp::endpoint server) : server_(server) {
    front_ = udp_socket_for(at("127.0.0.1", 0));
    back_ = udp_socket_for(server);
    udp::endpoint f;
    socklen_t len = static_cast<socklen_t>(f.capacity());
    ::getsockname(front_, f.data(), &len);
    f.resize(len);
    front_addr_ = {asio::ip::make_address("127.0.0.1"), f.port()};
    thread_ = std::thread([this] { run(); });
  }
  ~Tap() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  udp::endpoint addr() const { return front_addr_; }
  // Sources of the server's datagrams so far, and how many were Retries.
  std::vector<udp::endpoint> sources() const {
    std::lock_guard lock(mu_);
    return sources_;
  }
  std::size_t retries() const { return retries_; }

 private:
  void run() {
    udp::endpoint client;
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 5) <= 0) continue;
      if (p[0].revents & POLLIN) {
        if (auto got = receive(front_, 0ms)) {
          client = got->second;
          ::sendto(back_, got->first.data(), got->first.size(), 0,
                   server_.data(), static_cast<socklen_t>(server_.size()));
        }
      }
      if (p[1].revents & POLLIN) {
        if (auto got = receive(back_, 0ms)) {
          {
            std::lock_guard lock(mu_);
            sources_.push_back(got->second);
          }
          if (is_retry(got->first)) ++retries_;
          ::sendto(front_, got->first.data(), got->first.size(), 0,
                   client.data(), static_cast<socklen_t>(client.size()));
        }
      }
    }
  }

  udp::endpoint server_, front_addr_;
  int front_ = -1, back_ = -1;
  mutable std::mutex mu_;
  std::vector<udp::endpoint> sources_;
  std::atomic<std::size_t> retries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using testing::read_all;
using testing::write_and_finish;

class LocalAddressTest : public ::testing::Test {
 protected:
  LocalAddressTest()
      : rt_(2),
        server_id_(crypto::generate_identity().value()),
        client_id_(crypto::generate_identity().value()),
        server_trust_(crypto::PeerTrustStore::create()),
        client_trust_(crypto::PeerTrustStore::create()) {
    server_trust_->pin_peer_key(client_id_.public_key);
    client_trust_->pin_peer_key(server_id_.public_key);
  }
  void SetUp() override {
    VX_REQUIRE_NETNS();
    ASSERT_TRUE(net_.ok()) << "could not create the test namespaces";
  }
  ~LocalAddressTest() override {
    for (auto& e : endpoints_) e.close("test over");
  }

  // A server in namespace a on every address; each client's first Initial
  // is answered with a Retry, so that one is seen too.
  Endpoint server_on(const char* any) {
    auto s = std::make_shared<TransportSettings>();
    s->retry_threshold = 0;
    std::optional<Endpoint> e;
    net_.in_a([&] {
      auto r = create_server_endpoint(rt_, at(any, 0), server_id_,
                                      server_trust_, s);
      ASSERT_TRUE(r.has_value()) << to_text(r.error());
      e = *r;
    });
    if (!e) return {};
    endpoints_.push_back(*e);
    return *e;
  }

  // A client in namespace b connected to `srv` at `to`: the client's end
  // and the server's.
  std::optional<std::pair<Connection, Connection>> dial_from_b(
      Endpoint& srv, const udp::endpoint& to) {
    std::optional<Endpoint> cli;
    net_.in_b([&] {
      auto c = create_client_endpoint(rt_, client_id_, client_trust_);
      if (c) cli = *c;
    });
    if (!cli) return std::nullopt;
    endpoints_.push_back(*cli);
    auto acc = rt_.spawn(with_timeout(kPatience, srv.accept()));
    auto c = rt_.block_on(with_timeout(kPatience, cli->connect(to, kServerName)));
    auto s = acc.wait();
    if (!c || !*c || !**c || !s || !*s || !**s) return std::nullopt;
    return std::pair(std::move(***c), std::move(***s));
  }

  // From namespace b through a tap to `target`: a handshake and a stream
  // each way; then the answers to an unknown version and to an unknown
  // connection. Everything must come from `target`.
  void check_answers_from(Endpoint& srv, const udp::endpoint& target) {
    std::optional<Tap> tap;
    net_.in_b([&] { tap.emplace(target); });
    auto ends = dial_from_b(srv, tap->addr());
    ASSERT_TRUE(ends) << "no handshake through " << target;
    auto& [client, server] = *ends;

    const Bytes hello = {'h', 'e', 'l', 'l', 'o'}, reply = {'o', 'k'};
    auto bi = rt_.block_on(with_timeout(kPatience, client.open_bi()));
    ASSERT_TRUE(bi && *bi && **bi);
    auto sent = rt_.spawn(write_and_finish(std::move((**bi)->send), hello));
    auto in = rt_.block_on(with_timeout(kPatience, server.accept_bi()));
    ASSERT_TRUE(in && *in && **in);
    auto got = rt_.block_on(
        with_timeout(kPatience, read_all(std::move((**in)->recv))));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, hello);
    auto answered = rt_.block_on(with_timeout(
        kPatience, write_and_finish(std::move((**in)->send), reply)));
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    auto back = rt_.block_on(
        with_timeout(kPatience, read_all(std::move((**bi)->recv))));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, reply);
    EXPECT_TRUE(sent.wait().value_or(false));

    EXPECT_GE(tap->retries(), 1u);
    const auto sources = tap->sources();
    EXPECT_FALSE(sources.empty());
    std::vector<udp::endpoint> elsewhere;
    for (const auto& from : sources)
      if (from != target) elsewhere.push_back(from);
    EXPECT_TRUE(elsewhere.empty())
        << elsewhere.size() << " of " << sources.size()
        << " datagrams came from " << elsewhere.front();

    net_.in_b([&] {
      auto vn = answer_to(target, unknown_version_packet());
      ASSERT_TRUE(vn) << "no version negotiation";
      ASSERT_GE(vn->first.size(), 5u);
      EXPECT_EQ(vn->first[1] | vn->first[2] | vn->first[3] | vn->first[4], 0)
          << "not a version negotiation";
      EXPECT_EQ(vn->second, target) << "version negotiation";
      auto reset = answer_to(target, unknown_connection_packet());
      ASSERT_TRUE(reset) << "no stateless reset";
      EXPECT_LT(reset->first.size(), 100u);
      EXPECT_EQ(reset->second, target) << "stateless reset";
    });
  }

  Runtime rt_;
  crypto::DeviceIdentity server_id_, client_id_;
  std::shared_ptr<crypto::PeerTrustStore> server_trust_, client_trust_;
  NetnsPair net_{NetnsPair::Shape::MultiHomed};
  std::vector<Endpoint> endpoints_;
};

TEST_F(LocalAddressTest, AnIpv4ServerAnswersFromEachAddressItIsReachedAt) {
  Endpoint srv = server_on("0.0.0.0");
  ASSERT_TRUE(srv);
  const std::uint16_t port = srv.local_addr().value().port();
  // The first address of vx0, its second, and the address of vx1, whose
  // answers the routing sends out by vx0.
  for (const char* ip : {"10.77.0.1", "10.77.0.3", "10.77.0.4"}) {
    SCOPED_TRACE(ip);
    check_answers_from(srv, at(ip, port));
  }
}

TEST_F(LocalAddressTest, ADualStackServerAnswersFromEachAddressItIsReachedAt) {
  Endpoint srv = server_on("::");
  ASSERT_TRUE(srv);
  const std::uint16_t port = srv.local_addr().value().port();
  // IPv4 clients reach it as mapped addresses.
  for (const char* ip : {"fd77::1", "fd77::3", "10.77.0.3"}) {
    SCOPED_TRACE(ip);
    check_answers_from(srv, at(ip, port));
  }
}

// A phone whose address changes and loses the old one (a DHCP renewal,
// another access point): its datagrams reach the desktop from the new
// address, and the desktop's reach it there. The new address comes after
// the old one went, or beside it, taking its place when it goes.
TEST_F(LocalAddressTest, AClientWhoseAddressMovesGoesOnFromTheNewOne) {
  struct Case {
    const char* name;
    const char* move;  // run in namespace b
    const char* to;
  };
  const Case cases[] = {
      {"after", "ip addr del 10.77.0.2/24 dev vx0 && ip addr add 10.77.0.6/24 dev vx0",
       "10.77.0.6"},
      {"beside",
       "echo 1 > /proc/sys/net/ipv4/conf/vx0/promote_secondaries && "
       "ip addr add 10.77.0.7/24 dev vx0 && ip addr del 10.77.0.6/24 dev vx0",
       "10.77.0.7"},
  };
  Endpoint srv = server_on("0.0.0.0");
  ASSERT_TRUE(srv);
  auto ends = dial_from_b(srv, at("10.77.0.1", srv.local_addr().value().port()));
  ASSERT_TRUE(ends);
  auto& [client, server] = *ends;
  EXPECT_EQ(server.remote_addr().address(), asio::ip::make_address("10.77.0.2"));

  const auto arrives = [&](Connection& tx, Connection& rx, std::uint8_t mark) {
    const auto d = std::make_shared<const Bytes>(Bytes(100, mark));
    for (int i = 0; i < 400; ++i) {
      (void)tx.send_datagram(d);
      auto got = rt_.block_on(with_timeout(10ms, rx.read_datagram())).value();
      if (got && got->has_value() && **got == *d) return true;
    }
    return false;
  };
  std::uint8_t mark = 0;
  for (const Case& m : cases) {
    SCOPED_TRACE(m.name);
    net_.in_b([&] { ASSERT_EQ(std::system(m.move), 0); });
    EXPECT_TRUE(arrives(client, server, ++mark)) << "phone to desktop";
    EXPECT_TRUE(arrives(server, client, ++mark)) << "desktop to phone";
    EXPECT_EQ(server.remote_addr().address(), asio::ip::make_address(m.to));
  }
  EXPECT_FALSE(client.close_reason().has_value());
}

}  // namespace
}  // namespace core::quic
