#include "core/discovery/lan_beacon.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <random>

#include "core/common/timestamp.h"
#include "core/discovery/announcement.h"
#include "core/discovery/test_netns.h"
#include "core/discovery/udp_socket.h"

namespace core::discovery {
namespace {

using namespace std::chrono_literals;
using testing::NetnsPair;

const PeerAdvertisement kAd{
    "AbCdEfGhIjKl", "Desk PC", "fp0123", {"quic"}, 48291};
const std::string kText =
    "VXD1|A|id=AbCdEfGhIjKl|p=48291|fp=fp0123|name=Desk PC";
const SocketAddress kBeaconAtA =
    SocketAddress::v4({10, 77, 0, 1}, DISCOVERY_PORT);

// Receives one datagram as text, waiting up to `wait`.
std::optional<std::pair<std::string, SocketAddress>> receive_text(
    UdpSocket& s, std::chrono::milliseconds wait) {
  s.set_receive_timeout(wait);
  std::array<std::uint8_t, 2048> buf{};
  auto got = s.receive(buf);
  if (!got) return std::nullopt;
  return std::pair(std::string(reinterpret_cast<char*>(buf.data()),
                               std::min(got->length, buf.size())),
                   got->from);
}

class LanBeaconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_NETNS();
    ASSERT_TRUE(net_.ok()) << "could not create the test namespaces";
  }
  // Starts the beacon in a and waits in b for its first broadcast, which
  // goes out at once.
  std::optional<LanBeacon> start_and_await(
      const BeaconTiming& timing, const std::function<void()>& before = {}) {
    std::optional<LanBeacon> beacon;
    net_.in_b([&] {
      auto listener = UdpSocket::bind_any(DISCOVERY_PORT);
      ASSERT_TRUE(listener);
      net_.in_a([&] {
        if (before) before();
        beacon = start_lan_beacon_on(kAd, DISCOVERY_PORT, timing);
      });
      auto got = receive_text(*listener, 3000ms);
      ASSERT_TRUE(got) << "no broadcast from the beacon";
      EXPECT_EQ(got->first, kText);
    });
    return beacon;
  }
  NetnsPair net_;
};

TEST_F(LanBeaconTest, AnswersTheExactQueryOnlyAndSurvivesJunk) {
  // One broadcast at start, then none for the rest of the test.
  auto beacon = start_and_await({200ms, 1h});
  ASSERT_TRUE(beacon);
  net_.in_b([] {
    auto s = UdpSocket::bind_any(0);
    ASSERT_TRUE(s);
    std::mt19937 rng(7);
    std::string random(300, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    const std::string junk[] = {
        random,
        std::string(DISCOVERY_QUERY) + "\n",
        "VXD1|q",
        "VXD1|",
        std::string(DISCOVERY_QUERY) + std::string(600, 'Q'),
        std::string("VXD1|Q\0", 7),
        kText,  // another beacon's announcement
        "",
    };
    for (const auto& j : junk) s->send_to(j, kBeaconAtA);
    s->send_to(DISCOVERY_QUERY, kBeaconAtA);
    // Replies go out in arrival order, so an answer to junk would come
    // first and the real one second.
    auto first = receive_text(*s, 3000ms);
    ASSERT_TRUE(first) << "query not answered";
    EXPECT_EQ(first->first, kText);
    EXPECT_EQ(first->second, kBeaconAtA);
    EXPECT_FALSE(receive_text(*s, 200ms)) << "junk was answered";
    // Still answering after the junk.
    s->send_to(DISCOVERY_QUERY, kBeaconAtA);
    auto again = receive_text(*s, 3000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first, kText);
  });
  stop_lan_beacon(std::move(*beacon));
}

TEST_F(LanBeaconTest, AFloodOfQueriesFromOneSourceGetsItsLimitOfReplies) {
  BeaconTiming timing{200ms, 1h};
  timing.replies_per_source = 3;
  auto beacon = start_and_await(timing);
  ASSERT_TRUE(beacon);
  net_.in_b([] {
    auto s = UdpSocket::bind_any(0);
    ASSERT_TRUE(s);
    for (int i = 0; i < 30; ++i) s->send_to(DISCOVERY_QUERY, kBeaconAtA);
    int replies = 0;
    while (auto got = receive_text(*s, 300ms)) {
      EXPECT_EQ(got->first, kText);
      ++replies;
    }
    EXPECT_EQ(replies, 3);
  });
  stop_lan_beacon(std::move(*beacon));
}

TEST_F(LanBeaconTest, BroadcastsRepeatAtTheInterval) {
  std::optional<LanBeacon> beacon;
  net_.in_b([&] {
    auto listener = UdpSocket::bind_any(DISCOVERY_PORT);
    ASSERT_TRUE(listener);
    net_.in_a([&] {
      beacon = start_lan_beacon_on(kAd, DISCOVERY_PORT, {20ms, 100ms});
    });
    std::vector<Timestamp> at;
    for (int i = 0; i < 4; ++i) {
      auto got = receive_text(*listener, 3000ms);
      ASSERT_TRUE(got) << "broadcast " << i << " missing";
      EXPECT_EQ(got->first, kText);
      EXPECT_EQ(got->second, kBeaconAtA);
      at.push_back(now());
    }
    // Three intervals of 100 ms lie between the first and the fourth; the
    // margin absorbs a late wake-up of this receiver.
    EXPECT_GE(at[3] - at[0], 150ms);
  });
  stop_lan_beacon(std::move(*beacon));
}

TEST_F(LanBeaconTest, FallsBackWhenPortTakenAndStillBroadcastsToIt) {
  std::optional<UdpSocket> blocker;
  auto beacon = start_and_await(
      {50ms, 1h}, [&] { blocker = UdpSocket::bind_any(DISCOVERY_PORT); });
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(beacon && beacon->has_thread());
  net_.in_b([] {
    auto s = UdpSocket::bind_any(0);
    ASSERT_TRUE(s);
    s->send_to(DISCOVERY_QUERY, kBeaconAtA);
    EXPECT_FALSE(receive_text(*s, 300ms)) << "fallback beacon was queried";
  });
  // The query reached the program that holds the port instead.
  auto got = receive_text(*blocker, 1000ms);
  ASSERT_TRUE(got);
  // Broadcast looped back first, then the query.
  while (got && got->first != DISCOVERY_QUERY)
    got = receive_text(*blocker, 1000ms);
  EXPECT_TRUE(got);
  stop_lan_beacon(std::move(*beacon));
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.push_back(n);
  }
  closedir(d);
  return names;
}

TEST_F(LanBeaconTest, NamedThreadStopsWithinAboutOneSlice) {
  auto beacon = start_and_await({});
  ASSERT_TRUE(beacon);
  auto names = thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "vx-lan-beacon"),
            names.end());
  const Timestamp t0 = now();
  stop_lan_beacon(std::move(*beacon));
  EXPECT_LT(now() - t0, 1s);  // one 200 ms slice plus scheduling
  names = thread_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "vx-lan-beacon"),
            names.end());
}

TEST_F(LanBeaconTest, DiscardedHandleEndsTheThreadAndFreesThePort) {
  net_.in_a([&] {
    {
      LanBeacon beacon = start_lan_beacon_on(kAd, DISCOVERY_PORT, {20ms, 1h});
      // Once it answers over loopback the beacon holds the port.
      auto s = UdpSocket::bind_any(0);
      ASSERT_TRUE(s);
      bool up = false;
      for (int i = 0; i < 100 && !up; ++i) {
        s->send_to(DISCOVERY_QUERY,
                   SocketAddress::v4({127, 0, 0, 1}, DISCOVERY_PORT));
        up = receive_text(*s, 30ms).has_value();
      }
      ASSERT_TRUE(up);
      EXPECT_FALSE(UdpSocket::bind_any(DISCOVERY_PORT));
    }
    bool freed = false;
    for (int i = 0; i < 200 && !freed; ++i) {
      freed = UdpSocket::bind_any(DISCOVERY_PORT).has_value();
      if (!freed) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(freed);
  });
}

}  // namespace
}  // namespace core::discovery

namespace core::discovery {
namespace {

TEST(ReplyLimiterTest, CountsPerSourceAndInAllWithinOneSecond) {
  using namespace std::chrono_literals;
  const Timestamp t0 = now();
  const IpAddress a = IpAddress::v4(10, 0, 0, 1), b = IpAddress::v4(10, 0, 0, 2);
  struct Case {
    const char* name;
    std::size_t per_source, total;
    std::vector<std::pair<IpAddress, std::chrono::milliseconds>> asks;
    std::vector<bool> allowed;
  };
  const Case cases[] = {
      {"one source up to its limit", 2, 10,
       {{a, 0ms}, {a, 10ms}, {a, 20ms}, {b, 30ms}},
       {true, true, false, true}},
      {"the total caps every source", 5, 3,
       {{a, 0ms}, {b, 1ms}, {IpAddress::v4(10, 0, 0, 3), 2ms},
        {IpAddress::v4(10, 0, 0, 4), 3ms}},
       {true, true, true, false}},
      {"a new second starts afresh", 1, 1,
       {{a, 0ms}, {a, 999ms}, {a, 1000ms}, {b, 1500ms}, {b, 2000ms}},
       {true, false, true, false, true}},
      {"IPv6 and its IPv4 prefix are apart", 1, 10,
       {{a, 0ms}, {IpAddress::v6({10, 0, 0, 1}), 1ms}},
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyLimiter limiter(c.per_source, c.total);
    for (std::size_t i = 0; i < c.asks.size(); ++i)
      EXPECT_EQ(limiter.allow(c.asks[i].first, t0 + c.asks[i].second),
                c.allowed[i])
          << "ask " << i;
  }
}

}  // namespace
}  // namespace core::discovery
