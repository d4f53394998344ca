#include "core/quic/handshake_policy.h"

#include <gtest/gtest.h>

#include "core/quic/after_flood.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace core::quic::detail {
namespace {

using namespace std::chrono_literals;
using Kind = HandshakePolicy::Verdict::Kind;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSecond = 1000 * kMs;

asio::ip::address addr(int i) {
  return asio::ip::make_address_v4(0x7f010000u + static_cast<std::uint32_t>(i));
}

AttemptKey attempt(int i) {
  const std::string id = "attempt-" + std::to_string(i);
  return AttemptKey({reinterpret_cast<const std::uint8_t*>(id.data()), id.size()});
}

// A policy with room for `places` handshakes, `per_source` of them from one
// address; proven credit without limit unless a test sets it.
struct Fixture {
  explicit Fixture(std::size_t places = 16, std::size_t per_source = 4,
                   std::size_t threshold = 0) {
    auto s = std::make_shared<TransportSettings>();
    s->retry_threshold = threshold;
    s->max_half_open = places;
    s->max_half_open_per_source = per_source;
    s->proven_handshake_burst = 1000;
    s->proven_handshakes_per_second = 1000;
    s->proven_handshake_total_burst = 1000;
    s->proven_handshakes_total_per_second = 1000;
    settings = s;
  }
  HandshakePolicy& policy() {
    if (!made) made.emplace(settings);
    return *made;
  }
  // A proven attempt `n` from address `from`, settled at once when taken.
  HandshakePolicy::Verdict proven(int from, int n, std::uint64_t now,
                                  std::size_t digest = 1) {
    auto v = policy().answered_retry(addr(from), attempt(n), digest, now);
    if (v.kind == Kind::Admit) {
      policy().settle(v.place, static_cast<HandshakePolicy::Tag>(n + 1));
      places[n] = v.place;
    }
    return v;
  }
  std::shared_ptr<TransportSettings> settings;
  std::optional<HandshakePolicy> made;
  std::map<int, HandshakePolicy::Place> places;
};

TEST(HandshakePolicyTest, AClientWithoutATokenGetsAPlaceOnlyWhileTheServerIsQuiet) {
  Fixture f(8, 3, 4);
  auto& p = f.policy();
  const auto first = p.first_packet(addr(1), 0);
  EXPECT_EQ(first.kind, Kind::Admit);
  EXPECT_EQ(first.timeout_ns, 10 * kSecond) << "a quiet server waits as long as its client";
  EXPECT_EQ(p.first_packet(addr(1), 0).kind, Kind::Admit);
  EXPECT_EQ(p.first_packet(addr(1), 0).kind, Kind::Admit);
  EXPECT_EQ(p.first_packet(addr(1), 0).kind, Kind::Retry) << "its address is full";
  EXPECT_EQ(p.first_packet(addr(2), 0).kind, Kind::Admit);
  EXPECT_EQ(p.in_progress(), 4u);
  EXPECT_EQ(p.first_packet(addr(3), 0).kind, Kind::Retry) << "at the threshold";
  // A place given back is free again.
  p.give_back(first.place);
  EXPECT_EQ(p.first_packet(addr(3), 0).kind, Kind::Admit);
}

TEST(HandshakePolicyTest, AProvenAttemptOpensOneHandshakeAndItsCopiesNothing) {
  Fixture f;
  const auto v = f.proven(1, 1, 0, 77);
  ASSERT_EQ(v.kind, Kind::Admit);
  EXPECT_EQ(v.timeout_ns, 3 * kSecond) << "admitted while the server is busy";
  // Once its handshake is gone: a copy of the same datagram is dropped at no
  // cost, its client's own repeat (a new packet) is told to start again, and
  // copies of that repeat are dropped in turn.
  f.policy().ended(v.place, false, kSecond);
  EXPECT_EQ(f.proven(1, 1, 2 * kSecond, 77).kind, Kind::Drop);
  EXPECT_EQ(f.proven(1, 1, 2 * kSecond, 78).kind, Kind::Refuse);
  EXPECT_EQ(f.proven(1, 1, 2 * kSecond, 78).kind, Kind::Drop);
  EXPECT_EQ(f.policy().in_progress(), 0u);
}

TEST(HandshakePolicyTest, AnAttemptWithoutRoomIsLeftToItsRepeatsThenToldToStartAgain) {
  struct Case {
    const char* name;
    bool room_comes_back;  // credit before the patience runs out
    Kind at_patience;      // the verdict of its repeat past the patience
  };
  const Case cases[] = {
      {"credit comes back in time", true, Kind::Admit},
      {"no credit within the patience", false, Kind::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings->proven_handshake_burst = 1;
    f.settings->proven_handshakes_per_second = c.room_comes_back ? 2 : 0;
    ASSERT_EQ(f.proven(1, 1, 0).kind, Kind::Admit);
    // The next attempt from the address finds no credit.
    EXPECT_EQ(f.proven(1, 2, 10 * kMs, 1).kind, Kind::Drop);
    EXPECT_EQ(f.proven(1, 2, 10 * kMs, 1).kind, Kind::Drop) << "a copy";
    EXPECT_EQ(f.proven(1, 2, 300 * kMs, 2).kind, Kind::Drop);
    EXPECT_EQ(f.proven(1, 2, 1100 * kMs, 3).kind, c.at_patience);
    if (c.at_patience == Kind::Refuse) {
      // Its redial is a new attempt, with a new patience.
      EXPECT_EQ(f.proven(1, 3, 1200 * kMs).kind, Kind::Drop);
    }
  }
}

TEST(HandshakePolicyTest, OnlyAFinishedHandshakeEarnsTheReserve) {
  // A total burst of 4 keeps 2: attempts from addresses that never finished
  // a handshake stop at 2, however they repeat; one from an address whose
  // handshake finished still gets in.
  Fixture f(64, 8);
  f.settings->proven_handshake_total_burst = 4;
  f.settings->proven_handshakes_total_per_second = 0;
  auto& p = f.policy();
  const auto done = f.proven(1, 1, 0);
  ASSERT_EQ(done.kind, Kind::Admit);
  p.ended(done.place, true, kMs);  // address 1 finished one
  ASSERT_EQ(f.proven(2, 2, 2 * kMs).kind, Kind::Admit);
  EXPECT_EQ(f.proven(3, 3, 3 * kMs).kind, Kind::Drop) << "the reserve is left";
  for (std::size_t d = 2; d < 6; ++d)
    EXPECT_EQ(f.proven(3, 3, 3 * kMs + d * 40 * kMs, d).kind, Kind::Drop)
        << "a repeat earns nothing";
  EXPECT_EQ(f.proven(1, 4, 400 * kMs).kind, Kind::Admit);
  EXPECT_EQ(f.proven(1, 5, 400 * kMs).kind, Kind::Admit);
  EXPECT_EQ(f.proven(1, 6, 400 * kMs).kind, Kind::Drop) << "the credit is gone";
}

TEST(HandshakePolicyTest, AtACapTheOldestGivesWayButNeverAYoungOne) {
  const std::uint64_t answer = 500 * kMs;
  struct Held {
    int from;
    std::uint64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;  // attempts 1, 2, ... in these places
    int newcomer;            // its address
    std::uint64_t at;        // when it comes
    int evicted;             // whose attempt gives way, 0 for none
  };
  // Four places, three from one address.
  const std::vector<Held> two_by_two = {{1, 0}, {1, 0}, {2, 100 * kMs}, {2, 100 * kMs}};
  const std::vector<Held> many_young = {{1, 0}, {2, 300 * kMs}, {2, 300 * kMs}, {2, 300 * kMs}};
  const Case cases[] = {
      {"all too young: the newcomer waits", two_by_two, 3, answer - 1, 0},
      {"the oldest of the address that reached the most first", two_by_two, 3,
       answer, 1},
      {"the address holding the most too young: the oldest of all", many_young,
       3, answer + 100 * kMs, 1},
      {"the address holding the most old enough", many_young, 3,
       answer + 300 * kMs, 2},
      {"its own address full: its own oldest", many_young, 2,
       answer + 300 * kMs, 2},
      {"its own address full and young: it waits", many_young, 2,
       answer + 100 * kMs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(4, 3);
    int n = 0;
    for (const Held& h : c.held) ASSERT_EQ(f.proven(h.from, ++n, h.at).kind, Kind::Admit);
    const auto v = f.proven(c.newcomer, 100, c.at);
    EXPECT_EQ(f.policy().in_progress(), 4u);
    if (c.evicted == 0) {
      EXPECT_EQ(v.kind, Kind::Drop);
    } else {
      ASSERT_EQ(v.kind, Kind::Admit);
      EXPECT_EQ(v.evicted, static_cast<HandshakePolicy::Tag>(c.evicted + 1));
    }
  }
}

TEST(HandshakePolicyTest, AHandshakeStillBeingSetUpNeverGivesWay) {
  Fixture f(1, 1);
  const auto v = f.policy().answered_retry(addr(1), attempt(1), 1, 0);
  ASSERT_EQ(v.kind, Kind::Admit);  // not settled yet
  EXPECT_EQ(f.proven(2, 2, 10 * kSecond).kind, Kind::Drop);
  f.policy().settle(v.place, 99);
  const auto next = f.proven(2, 3, 10 * kSecond);
  ASSERT_EQ(next.kind, Kind::Admit);
  EXPECT_EQ(next.evicted, 99u);
}

TEST(HandshakePolicyTest, PlacesAndAddressesAreReusedThroughAFlood) {
  // Thousands of attempts from as many addresses through 16 places, some
  // ending on their own out of order: each newcomer evicts the oldest.
  Fixture f(16, 2);
  std::deque<int> alive;  // oldest first
  std::uint64_t now = 0;
  const auto come = [&](int n) {
    const auto v = f.proven(n, n, now);
    ASSERT_EQ(v.kind, Kind::Admit) << n;
    if (alive.size() == 16) {
      EXPECT_EQ(v.evicted, static_cast<HandshakePolicy::Tag>(alive.front() + 1)) << n;
      f.places.erase(alive.front());
      alive.pop_front();
    } else {
      EXPECT_EQ(v.evicted, 0u) << n;
    }
    alive.push_back(n);
  };
  for (int n = 1; n <= 5000; ++n) {
    now += 100 * kMs;
    come(n);
    if (n % 7 == 0) {
      const int done = alive[alive.size() / 2];
      f.policy().ended(f.places[done], false, now);
      f.places.erase(done);
      alive.erase(std::find(alive.begin(), alive.end(), done));
      come(n + 100000);
    }
  }
  EXPECT_EQ(f.policy().in_progress(), 16u);
}


// Handshakes that start `rate` a second from `from` to `until` (seconds),
// each lasting `lasts`. With `cap` in progress a newcomer evicts the
// oldest, as a proven one does, or is sent away (a Retry).
struct Wave {
  double from, until, rate, lasts;
  std::size_t cap = 256;
  bool evicts = true;
};

// When the heap went back, for handshakes that come in `waves`, watched
// every 10 ms for 40 s.
std::vector<double> trims_of(const std::vector<Wave>& waves) {
  AfterFlood after(64);
  std::multiset<double> ends;
  std::vector<double> started(waves.size(), 0), trims;
  for (int tick = 0; tick < 4000; ++tick) {
    const double t = tick / 100.0;
    const auto now = static_cast<std::uint64_t>(t * kSecond);
    while (!ends.empty() && *ends.begin() <= t) {
      ends.erase(ends.begin());
      after.ended();
      if (after.trim_due(ends.size(), now)) trims.push_back(t);
    }
    for (std::size_t w = 0; w < waves.size(); ++w) {
      const Wave& v = waves[w];
      if (t < v.from || t >= v.until) continue;
      for (; started[w] < (t - v.from) * v.rate; ++started[w]) {
        if (ends.size() >= v.cap) {
          if (!v.evicts) {  // a Retry
            if (after.trim_due(ends.size(), now)) trims.push_back(t);
            continue;
          }
          // The endpoint forgets it at once, its memory the newcomer's.
          ends.erase(ends.begin());
        }
        after.starting(ends.size());
        ends.insert(t + v.lasts);
        if (after.trim_due(ends.size(), now)) trims.push_back(t);
      }
    }
  }
  return trims;
}

TEST(AfterFloodTest, TheHeapGoesBackAfterAFloodWhateverTrickleFollows) {
  // 200 a second for 10 s, each evicting the oldest at 256, the last of
  // them ending 3 s after the flood.
  const Wave flood{0, 10, 200, 3};
  struct Case {
    const char* name;
    std::vector<Wave> waves;
    bool trickle;  // ends come long after the flood's
    int most_during = 6;  // trims while the flood goes on
  };
  // Unanswered Initials, each held for its whole time-out, and beyond the
  // Retry threshold answered with Retries.
  // A smaller flood's ends come too slowly for the sooner trims, and the
  // places they leave are taken at once by a trickle that then holds them:
  // after the flood's last end nothing starts or ends for seconds, and only
  // the trickle's Retries come.
  const Wave slow_flood{0, 10, 30, 3};
  const Case cases[] = {
      {"a flood, then nothing", {flood}, false},
      {"a flood, then a trickle that keeps dozens going",
       {flood, {9, 40, 12, 10, 64, false}}, true},
      {"a flood, then a trickle from as many addresses as the flood level",
       {flood, {9, 40, 64, 10, 64, false}}, true},
      {"a slow flood, then a trickle that takes every place it leaves",
       {slow_flood, {9, 40, 64, 10, 64, false}}, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trims = trims_of(c.waves);
    std::string seen;
    for (double t : trims) seen += " " + std::to_string(t);
    SCOPED_TRACE("trimmed at" + seen);
    ASSERT_FALSE(trims.empty());
    // Back after the flood's last handshake ended (at 12.99 s), soon.
    EXPECT_TRUE(std::any_of(trims.begin(), trims.end(),
                            [](double t) { return t >= 12.99 && t <= 15.5; }));
    if (c.trickle) {
      EXPECT_TRUE(std::any_of(trims.begin(), trims.end(),
                              [](double t) { return t >= 23.0; }))
          << "the trickle's own handshakes end and are not given back";
    }
    // Never more often than every quarter second while some go on (the
    // last, when none is left, comes at once).
    for (std::size_t i = 1; i < trims.size(); ++i) {
      if (!c.trickle && i + 1 == trims.size()) continue;
      EXPECT_GE(trims[i] - trims[i - 1], 0.25);
    }
    EXPECT_LE(std::count_if(trims.begin(), trims.end(),
                            [](double t) { return t < 10.0; }),
              c.most_during);
  }
  EXPECT_TRUE(trims_of({{0, 40, 5, 1}}).empty()) << "a few handshakes are no flood";
  EXPECT_TRUE(trims_of({{0, 40, 30, 2}}).empty()) << "nor dozens that never reach its level";
}

}  // namespace
}  // namespace core::quic::detail
