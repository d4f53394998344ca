#include "core/discovery/lan_beacon.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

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

// The queue size of this process's UDP socket bound to `port`, as the
// calling thread's namespace knows it; 0 when there is none.
int receive_queue_of(std::uint16_t port) {
  std::ifstream in("/proc/thread-self/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::string inode;
  while (inode.empty() && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string local, skip;
    fields >> skip >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != want) continue;
    for (int i = 0; i < 7; ++i) fields >> skip;  // up to the inode
    fields >> inode;
  }
  if (inode.empty()) return 0;
  const std::string target = "socket:[" + inode + "]";
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  int bytes = 0;
  while (dirent* e = readdir(d)) {
    char link[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) <= 0 || target != link)
      continue;
    socklen_t len = sizeof bytes;
    getsockopt(std::atoi(e->d_name), SOL_SOCKET, SO_RCVBUF, &bytes, &len);
    break;
  }
  closedir(d);
  return bytes;
}

TEST_F(LanBeaconTest, ItsQueueHoldsAFloodsBurstOfQueries) {
  auto beacon = start_and_await({200ms, 1h});
  ASSERT_TRUE(beacon);
  // A flood's thousands of queries at once, at about a kilobyte each as the
  // kernel counts them; its default queue holds a few hundred.
  net_.in_a([] { EXPECT_GE(receive_queue_of(DISCOVERY_PORT), 4 << 20); });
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

// A desktop with several addresses: 10.77.0.1 and 10.77.0.3 on vx0, and
// 10.77.0.4 on vx1, whose answers the routing sends out by vx0.
class MultiHomedBeaconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_NETNS();
    ASSERT_TRUE(net_.ok()) << "could not create the test namespaces";
  }
  NetnsPair net_{NetnsPair::Shape::MultiHomed};
};

TEST_F(MultiHomedBeaconTest, AnswersFromTheAddressAskedAndBroadcastsFromTheLink) {
  std::optional<LanBeacon> beacon;
  net_.in_a([&] {
    beacon = start_lan_beacon_on(kAd, DISCOVERY_PORT, {20ms, 1h});
  });
  ASSERT_TRUE(beacon && beacon->has_thread());
  net_.in_b([] {
    struct Case {
      const char* name;
      SocketAddress to;
      SocketAddress from;
    };
    const auto a = [](std::uint8_t last) {
      return SocketAddress::v4({10, 77, 0, last}, DISCOVERY_PORT);
    };
    const Case cases[] = {
        {"vx0's first address", a(1), a(1)},
        {"vx0's second address", a(3), a(3)},
        {"vx1's address", a(4), a(4)},
        // A broadcast is answered from the link it came in by.
        {"the link's broadcast", a(255), a(1)},
        {"everyone", SocketAddress::v4({255, 255, 255, 255}, DISCOVERY_PORT),
         a(1)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = UdpSocket::bind_any(0);
      ASSERT_TRUE(s);
      s->enable_broadcast();
      // The beacon may not hold its port yet the first time round.
      std::optional<std::pair<std::string, SocketAddress>> got;
      for (int i = 0; i < 20 && !got; ++i) {
        s->send_to(DISCOVERY_QUERY, c.to);
        got = receive_text(*s, 150ms);
      }
      ASSERT_TRUE(got) << "not answered";
      EXPECT_EQ(got->first, kText);
      EXPECT_EQ(got->second, c.from) << got->second.to_text();
    }
  });
  stop_lan_beacon(std::move(*beacon));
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
      // After a quiet second nothing of the ones before counts.
      {"a new second starts afresh", 1, 1,
       {{a, 0ms}, {a, 999ms}, {a, 1000ms}, {b, 1500ms}, {b, 3000ms}},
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

namespace core::discovery {
namespace {

// Floods of forged queries from many sources that each ask several times a
// second, spread evenly, and a phone that asks once a second, twenty times,
// starting before the flood or after it.
TEST(ReplyLimiterTest, APhoneThatAsksLessThanAFloodsSourcesIsAnswered) {
  using namespace std::chrono_literals;
  constexpr std::size_t kPerSource = 10, kTotal = 200, kAsks = 20;
  struct Case {
    std::size_t sources, per_second;
    bool phone_first;
  };
  std::vector<Case> cases;
  for (const auto& [sources, rate] :
       {std::pair<std::size_t, std::size_t>{1024, 5}, {2048, 10}, {4096, 5},
        {16384, 2}})
    for (bool phone_first : {true, false})
      cases.push_back({sources, rate, phone_first});
  const IpAddress phone = IpAddress::v4(10, 0, 0, 99);
  const auto flood_source = [](std::size_t i) {
    return IpAddress::v4(10, static_cast<std::uint8_t>(1 + i / 65536),
                         static_cast<std::uint8_t>(i / 256 % 256),
                         static_cast<std::uint8_t>(i % 256));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.sources << " sources asking " << c.per_second
                 << " times a second, the phone " << (c.phone_first ? "before" : "after"));
    ReplyLimiter limiter(kPerSource, kTotal, 0x5eed);
    const Timestamp t0 = now();
    // The later of the two starts three seconds in and a half ask apart.
    const auto flood_start = c.phone_first ? 3s : 0s;
    const auto phone_start = c.phone_first ? 0ms : 3500ms;
    const auto end = phone_start + std::chrono::seconds(kAsks);
    const auto gap = std::chrono::nanoseconds(1s) / (c.sources * c.per_second);
    std::vector<std::size_t> flood_in_second(end / 1s + 1, 0);
    std::size_t answered = 0, asked = 0, next = 0;
    std::chrono::nanoseconds flood_at = flood_start;
    for (std::chrono::nanoseconds phone_at = phone_start; asked < kAsks;
         phone_at += 1s) {
      for (; flood_at < phone_at; flood_at += gap, ++next)
        if (limiter.allow(flood_source(next % c.sources), t0 + flood_at))
          ++flood_in_second[static_cast<std::size_t>(flood_at / 1s)];
      ++asked;
      if (limiter.allow(phone, t0 + phone_at)) ++answered;
    }
    EXPECT_GE(answered, 18u);
    // The flood's whole seconds, past its first few while its sources'
    // counters grow.
    const auto first = static_cast<std::size_t>(flood_start / 1s) + 3;
    const auto last = static_cast<std::size_t>(flood_at / 1s);
    for (std::size_t sec = 0; sec < last; ++sec) {
      EXPECT_LE(flood_in_second[sec], kTotal) << "second " << sec;
      // Answering the phone is not refusing everyone else: the flood keeps
      // most of the budget.
      if (sec >= first) {
        EXPECT_GE(flood_in_second[sec], 150u) << "second " << sec;
      }
    }
  }
}

}  // namespace
}  // namespace core::discovery
