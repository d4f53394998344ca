/*
 * Runs the peer lookup and the LAN query over real UDP sockets, with two private network
 * namespaces acting as two hosts. Where a test needs a beacon, real or scripted, it starts it in a
 * before querying, from b or, for the same-host case, from a itself. Tests of discover_peers()
 * replace mDNS by a browse function in LookupOptions, so its answers are fixed. Results are
 * carried out of the namespace threads through captured references, which is sound because in_a()
 * and in_b() wait for their thread.
 */
#include "core/discovery/peer_lookup.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "core/common/timestamp.h"
#include "core/discovery/lan_beacon.h"
#include "core/discovery/test_netns.h"
#include "core/discovery/udp_socket.h"

namespace core::discovery {
namespace {

using namespace std::chrono_literals;
using testing::NetnsPair;

// The fingerprint is empty so that the merge test can see one arrive from mDNS. Port 48291 is the
// one expected in addresses learned from the beacon.
const PeerAdvertisement kAd{"desk1", "Desk", "", {"quic"}, 48291};

SocketAddress addr(const char* ip, std::uint16_t port) {
  return IpAddress::parse(ip).value().with_port(port);
}

// The list is captured by copy, so the options stay usable after the caller's vector is gone. The
// time-out is ignored and browse answers at once.
LookupOptions with_browse(std::vector<DiscoveredPeer> result) {
  LookupOptions o;
  o.browse = [result](std::chrono::nanoseconds) {
    return Expected<std::vector<DiscoveredPeer>, MdnsError>(result);
  };
  return o;
}

// Each test gets its own pair of namespaces, so every test can bind DISCOVERY_PORT without meeting
// a socket of another test.
class PeerLookupTest : public ::testing::Test {
 protected:
  // The skip macro returns from the function it is expanded in, so it has to stand here directly.
  // A skip or fatal failure in SetUp keeps the test body from running, so bodies can rely on net_
  // being usable.
  void SetUp() override {
    VX_REQUIRE_NETNS();
    ASSERT_TRUE(net_.ok()) << "could not create the test namespaces";
  }
  NetnsPair net_;
};

TEST_F(PeerLookupTest, MergesBeaconAnswerWithMdnsRecords) {
  // Held outside the lambda so that the beacon lives on after in_a() returns, while b sends its
  // query.
  std::optional<LanBeacon> beacon;
  net_.in_a([&] { beacon = start_lan_beacon_on(kAd, DISCOVERY_PORT); });
  std::vector<DiscoveredPeer> mdns = {
      {"desk1",
       "mDNS name",
       "FPX",
       {addr("::1", 48291), addr("fe80::9", 48291), addr("10.77.0.1", 48291),
        addr("10.9.9.9", 48291)},
       {"other"}},
      {"lonely", "Alpha", "", {addr("10.1.1.1", 5)}, {}},
  };
  Expected<std::vector<DiscoveredPeer>, LookupError> found;
  net_.in_b([&] { found = discover_peers(400ms, with_browse(mdns)); });
  stop_lan_beacon(std::move(*beacon));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, "lonely");  // Alpha before Desk
  const DiscoveredPeer& d = (*found)[1];
  EXPECT_EQ(d.id, "desk1");
  EXPECT_EQ(d.name, "Desk");
  EXPECT_EQ(d.fingerprint, "FPX");
  // The mDNS capability "other" must not appear: the beacon's record keeps its own list.
  EXPECT_EQ(d.capabilities,
            (std::vector<std::string>{"h264", "pcm16", "quic"}));
  EXPECT_EQ(d.addresses, (std::vector<SocketAddress>{
                             addr("10.77.0.1", 48291), addr("10.9.9.9", 48291),
                             addr("fe80::9", 48291), addr("::1", 48291)}));
}

TEST_F(PeerLookupTest, SameHostBeaconAnswersOverLoopback) {
  net_.in_a([&] {
    LanBeacon beacon = start_lan_beacon_on(kAd, DISCOVERY_PORT, {50ms, 1h});
    // Let the beacon take the port first; the query then falls back.
    auto probe = UdpSocket::bind_any(0);
    ASSERT_TRUE(probe);
    std::array<std::uint8_t, 512> buf{};
    probe->set_receive_timeout(50ms);
    bool up = false;
    // A query sent before the beacon listens is lost, so each round sends it again. With 50 ms per
    // wait, 60 rounds give up after about 3 s.
    for (int i = 0; i < 60 && !up; ++i) {
      probe->send_to(DISCOVERY_QUERY, addr("127.0.0.1", DISCOVERY_PORT));
      up = probe->receive(buf).has_value();
    }
    ASSERT_TRUE(up);
    auto peers = query_lan(DISCOVERY_PORT, 300ms);
    stop_lan_beacon(std::move(beacon));
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].addresses,
              std::vector<SocketAddress>{addr("127.0.0.1", 48291)});
  });
}

// A fake beacon in a that waits for the query and answers with `replies`.
void fake_beacon(const NetnsPair& net, std::vector<std::string> replies,
                 std::thread& out) {
  // A socket stays in the namespace it was created in, so only the bind has to run in a; the
  // answering thread itself need not enter it. Binding before the thread starts also means that a
  // query sent right after this function returns is queued, not lost.
  std::optional<UdpSocket> s;
  net.in_a([&] { s = UdpSocket::bind_any(DISCOVERY_PORT); });
  ASSERT_TRUE(s);
  out = std::thread([sock = std::move(*s), replies]() mutable {
    // Ends the thread when no query comes, so that the test's join() returns.
    sock.set_receive_timeout(3s);
    std::array<std::uint8_t, 512> buf{};
    auto got = sock.receive(buf);
    if (!got) return;
    for (const auto& r : replies) sock.send_to(r, got->from);
  });
}

TEST_F(PeerLookupTest, QueryKeepsValidAnnouncementsAndLatestPerId) {
  std::string random(200, '\0');
  // Fixed bytes, equal on every run: 11, 48, 85 and so on, wrapping at 256, so i = 7 gives 270,
  // stored as 14.
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<char>(i * 37 + 11);
  std::thread beacon;
  // The replies expected to be dropped are the noise, the over-long one, the VXD2 prefix, the name
  // that is not UTF-8, port 0 and the id with a dot. The reply for ctl has control characters in
  // its name and an extra field x, and is still kept.
  fake_beacon(
      net_,
      {random, "VXD1|A|id=a|p=1|name=" + std::string(600, 'x'),  // over-long
       "VXD2|A|id=b|p=1", "VXD1|A|id=c|p=1|name=\xFF\xFE", "VXD1|A|id=d|p=0",
       "VXD1|A|id=e.f|p=1", "VXD1|A|id=ctl|p=7|name=Ev\x01il\x1b|x=1",
       "VXD1|A|id=twice|p=1|name=First", "VXD1|A|id=twice|p=2|name=Second"},
      beacon);
  std::vector<DiscoveredPeer> peers;
  net_.in_b([&] { peers = query_lan(DISCOVERY_PORT, 500ms); });
  beacon.join();
  ASSERT_EQ(peers.size(), 2u);
  // Looked up by id so that the test doesn't depend on the order of query_lan()'s result.
  std::map<std::string, DiscoveredPeer> by_id;
  for (auto& p : peers) by_id[p.id] = p;
  ASSERT_TRUE(by_id.count("ctl"));
  EXPECT_EQ(by_id["ctl"].name, "Evil");
  ASSERT_TRUE(by_id.count("twice"));
  EXPECT_EQ(by_id["twice"].name, "Second");
  // Port 2 alone: the second announcement replaces the first one's address instead of adding to
  // it.
  EXPECT_EQ(by_id["twice"].addresses,
            std::vector<SocketAddress>{addr("10.77.0.1", 2)});
}

TEST_F(PeerLookupTest, FailedOrThrowingBrowseLeavesLanResults) {
  LookupOptions failing;
  failing.browse = [](std::chrono::nanoseconds) {
    return Expected<std::vector<DiscoveredPeer>, MdnsError>(
        unexpected(MdnsError::DaemonUnavailable));
  };
  LookupOptions throwing;
  // The return type is spelled out because a body that only throws would be deduced as void.
  throwing.browse = [](std::chrono::nanoseconds)
      -> Expected<std::vector<DiscoveredPeer>, MdnsError> {
    throw std::runtime_error("browse broke");
  };
  // Both ways to fail, a returned error and an exception, must still give a successful lookup with
  // the beacon's peer. Each round stops its beacon before the next starts one on the same port.
  for (const LookupOptions* o : {&failing, &throwing}) {
    std::optional<LanBeacon> beacon;
    net_.in_a([&] { beacon = start_lan_beacon_on(kAd, DISCOVERY_PORT); });
    Expected<std::vector<DiscoveredPeer>, LookupError> found;
    net_.in_b([&] { found = discover_peers(300ms, *o); });
    stop_lan_beacon(std::move(*beacon));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].id, "desk1");
  }
}

TEST_F(PeerLookupTest, NothingThereWaitsOutTheClampedTimeout) {
  std::chrono::nanoseconds seen{};
  LookupOptions o;
  // Records the time-out that browse is given. It returns at once, so the wait measured below
  // can't come from browse.
  o.browse = [&seen](std::chrono::nanoseconds t) {
    seen = t;
    return Expected<std::vector<DiscoveredPeer>, MdnsError>(
        std::vector<DiscoveredPeer>{});
  };
  Expected<std::vector<DiscoveredPeer>, LookupError> found;
  Timestamp t0;
  Timestamp t1;
  // The clock is read inside the lambda, so starting the thread and entering the namespace don't
  // count.
  net_.in_b([&] {
    t0 = now();
    found = discover_peers(0ms, o);
    t1 = now();
  });
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(seen, 250ms);
  EXPECT_GE(t1 - t0, 250ms);
  // Leaves room for a slow machine, yet fails if the lookup ran to the 5 s maximum.
  EXPECT_LT(t1 - t0, 2s);
}

}  // namespace
}  // namespace core::discovery
