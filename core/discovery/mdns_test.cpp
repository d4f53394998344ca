// Against the avahi-daemon that scripts/services/avahi.sh starts inside the
// test namespace (its own dbus-daemon, interface vxmdns0 = 10.78.0.1).
#include "core/discovery/mdns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/common/log.h"
#include "core/common/timestamp.h"
#include "core/discovery/mdns_test_support.h"
#include "core/discovery/test_netns.h"

extern char** environ;

namespace core::discovery {
namespace {

using namespace std::chrono_literals;
using testing::browse_until;
using testing::find_id;

class MdnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_REQUIRE_NETNS();
    const char* up = std::getenv("VX_AVAHI_RUNNING");
    ASSERT_TRUE(up != nullptr && std::string(up) == "1")
        << "avahi-daemon is not running in the test namespace "
           "(scripts/services/avahi.sh could not start it)";
  }
  // An id no other test case uses.
  static std::string unique_id(const char* tag) {
    return std::string(tag) + std::to_string(getpid());
  }
};

bool has_address(const DiscoveredPeer& p, const SocketAddress& a) {
  return std::find(p.addresses.begin(), p.addresses.end(), a) !=
         p.addresses.end();
}

TEST_F(MdnsTest, RegisterBrowseWithdraw) {
  const std::string id = unique_id("reg");
  PeerAdvertisement ad{
      id, "  Studio\tOne ", "FpText_-9", {"h264", "pcm16", "quic"}, 48291};
  auto reg = register_mdns(ad);
  ASSERT_TRUE(reg) << to_text(reg.error());
  EXPECT_EQ(reg->full_name, "vx-" + id + "._vantorelix._udp.local.");

  const SocketAddress published = SocketAddress::v4({10, 78, 0, 1}, 48291);
  auto peer = browse_until(id, [&](const std::optional<DiscoveredPeer>& p) {
    return p && has_address(*p, published);
  });
  ASSERT_TRUE(peer) << "registered service not found by a browse";
  EXPECT_EQ(peer->name, "StudioOne");
  EXPECT_EQ(peer->fingerprint, "FpText_-9");
  EXPECT_EQ(peer->capabilities,
            (std::vector<std::string>{"h264", "pcm16", "quic"}));
  EXPECT_TRUE(has_address(*peer, published))
      << "the host's published address is missing";
  for (const auto& a : peer->addresses) {
    EXPECT_EQ(a.port, 48291);
    EXPECT_FALSE(IpAddress::of(a).is_loopback());
  }

  unregister_mdns(std::move(*reg));
  EXPECT_FALSE(browse_until(id, [](const std::optional<DiscoveredPeer>& p) {
    return !p;
  })) << "withdrawn service still found";
}

// Runs `ip` with `args` (no shell); true when it exits 0.
bool run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST_F(MdnsTest, AddressChangesAreRepublished) {
  const std::string id = unique_id("addr");
  auto reg = register_mdns({id, "A", "", {}, 3000}, MdnsOptions{100ms});
  ASSERT_TRUE(reg) << to_text(reg.error());
  const auto octet = static_cast<std::uint8_t>(100 + getpid() % 100);
  const std::string text = "10.78.0." + std::to_string(octet);
  ASSERT_TRUE(run_ip({"addr", "add", text + "/32", "dev", "vxmdns0"}));
  const SocketAddress added = SocketAddress::v4({10, 78, 0, octet}, 3000);
  auto peer = browse_until(id, [&](const std::optional<DiscoveredPeer>& p) {
    return p && has_address(*p, added);
  });
  EXPECT_TRUE(run_ip({"addr", "del", text + "/32", "dev", "vxmdns0"}));
  ASSERT_TRUE(peer);
  EXPECT_TRUE(has_address(*peer, added)) << "new address not published";
  unregister_mdns(std::move(*reg));
}

TEST_F(MdnsTest, TwoRegistrationsAreSeparateServices) {
  const std::string a = unique_id("twoa");
  const std::string b = unique_id("twob");
  auto ra = register_mdns({a, "A", "", {}, 1000});
  auto rb = register_mdns({b, "", "", {}, 2000});
  ASSERT_TRUE(ra && rb);
  std::optional<DiscoveredPeer> pa, pb;
  for (int round = 0; round < 8 && !(pa && pb); ++round) {
    auto found = browse_mdns(1s);
    ASSERT_TRUE(found);
    pa = find_id(*found, a);
    pb = find_id(*found, b);
  }
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pb->name, "Vantorelix Device");
  EXPECT_EQ(pb->capabilities, std::vector<std::string>{""});
  EXPECT_EQ(pa->addresses.at(0).port, 1000);
  EXPECT_EQ(pb->addresses.at(0).port, 2000);
  unregister_mdns(std::move(*ra));
  unregister_mdns(std::move(*rb));
}

// One resolved service as avahi-browse lists it.
struct Listed {
  std::string host;
  int port = 0;
};

// Turns avahi-browse's \DDD escapes back into bytes.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto digit = [&](std::size_t k) {
      return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]));
    };
    if (s[i] == '\\' && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3)));
      i += 3;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every resolved _vantorelix._udp service on vxmdns0, by instance name, as
// the avahi-browse tool sees them: unlike our browse, which keeps one
// record per id, it lists each service.
std::map<std::string, Listed> avahi_browse() {
  std::map<std::string, Listed> out;
  // avahi-browse 0.8 frees the resolver of a service removed before its
  // resolve finished without lowering its count of resolves in flight, so
  // -t never sees that count reach zero and waits for ever, although the
  // daemon answered. A service the previous test withdrew stays in the
  // daemon's cache for about a second, which is how a listing meets one:
  // what avahi-browse listed by then is the listing.
  FILE* p = ::popen(
      "timeout -k 1 5 avahi-browse -p -r -t _vantorelix._udp 2>/dev/null", "r");
  if (p == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    // =;interface;protocol;name;type;domain;host;address;port;txt
    std::vector<std::string> f;
    std::string cur;
    for (const char* c = line; *c != '\0' && *c != '\n'; ++c) {
      if (*c == ';' && f.size() < 9) {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += *c;
      }
    }
    f.push_back(cur);
    if (f.size() < 9 || f[0] != "=" || f[1] != "vxmdns0" || f[2] != "IPv4")
      continue;
    out[unescape(f[3])] = {unescape(f[6]), std::atoi(f[8].c_str())};
  }
  ::pclose(p);
  return out;
}

using Listing = std::map<std::string, Listed>;

// Lists again every 200 ms until `done` holds, at most 8 s: a new name is
// probed before it is announced, and a listing can come back at once when
// the daemon's cache already answers for the type.
Listing avahi_browse_until(const std::function<bool(const Listing&)>& done) {
  const Timestamp deadline = now() + 8s;
  Listing seen = avahi_browse();
  while (!done(seen) && now() < deadline) {
    std::this_thread::sleep_for(200ms);
    seen = avahi_browse();
  }
  return seen;
}

TEST_F(MdnsTest, TwoServicesOfOneNameAreBothPublished) {
  // Two desktops with the same id, as a copied identity makes them.
  const std::string id = unique_id("same");
  const std::string name = "vx-" + id;
  auto first = register_mdns({id, "One", "", {}, 1100});
  ASSERT_TRUE(first) << to_text(first.error());
  auto second = register_mdns({id, "Two", "", {}, 1200});
  ASSERT_TRUE(second) << to_text(second.error());
  EXPECT_NE(second->full_name, first->full_name);

  Listing seen = avahi_browse_until([&](const Listing& l) {
    return l.count(name) && l.count(name + " #2");
  });
  ASSERT_TRUE(seen.count(name)) << "first service not listed";
  ASSERT_TRUE(seen.count(name + " #2")) << "renamed service not listed";
  EXPECT_EQ(seen[name].port, 1100);
  EXPECT_EQ(seen[name].host, name + ".local");
  EXPECT_EQ(seen[name + " #2"].port, 1200);
  EXPECT_EQ(seen[name + " #2"].host, name + "-2.local");

  // Withdrawn by the name it was registered under.
  unregister_mdns(std::move(*second));
  seen = avahi_browse_until(
      [&](const Listing& l) { return !l.count(name + " #2"); });
  EXPECT_FALSE(seen.count(name + " #2"));
  EXPECT_TRUE(seen.count(name));
  unregister_mdns(std::move(*first));
}

// Plays another host on vxmdns0 that claims a service name: its mDNS answer
// (an SRV record for the name, pointing elsewhere) is sent every 50 ms from
// 10.78.0.99, an address of the link that is not this machine's, so the
// daemon takes it for a host on the network.
class NameClaimant {
 public:
  explicit NameClaimant(const std::string& instance) {
    packet_ = answer(instance);
    fd_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(if_nametoindex("vxmdns0"));
    ok_ = fd_ >= 0 && via.imr_ifindex > 0 &&
          ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~NameClaimant() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int sent() const { return sent_; }

 private:
  static void put_name(std::vector<std::uint8_t>& out,
                       const std::vector<std::string>& labels) {
    for (const auto& l : labels) {
      out.push_back(static_cast<std::uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
  }
  static void put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // IPv4 and UDP headers (5353 to 5353, TTL 255, no UDP checksum), then a
  // response with one SRV answer whose cache-flush bit marks it as unique.
  static std::vector<std::uint8_t> answer(const std::string& instance) {
    std::vector<std::uint8_t> dns;
    for (unsigned v : {0u, 0x8400u, 0u, 1u, 0u, 0u}) put16(dns, v);
    put_name(dns, {instance, "_vantorelix", "_udp", "local"});
    put16(dns, 33);      // SRV
    put16(dns, 0x8001);  // cache flush, IN
    for (unsigned v : {0u, 120u}) put16(dns, v);
    std::vector<std::uint8_t> rdata;
    for (unsigned v : {0u, 0u, 9999u}) put16(rdata, v);
    put_name(rdata, {"intruder", "local"});
    put16(dns, static_cast<unsigned>(rdata.size()));
    dns.insert(dns.end(), rdata.begin(), rdata.end());

    std::vector<std::uint8_t> p = {0x45, 0, 0, 0, 0, 0, 0, 0, 255, IPPROTO_UDP,
                                   0, 0, 10, 78, 0, 99, 224, 0, 0, 251};
    const auto total = static_cast<unsigned>(20 + 8 + dns.size());
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    for (unsigned v : {5353u, 5353u, static_cast<unsigned>(8 + dns.size()), 0u})
      put16(p, v);
    p.insert(p.end(), dns.begin(), dns.end());
    return p;
  }
  void run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0xe00000fb);  // 224.0.0.251
    while (!stop_) {
      if (::sendto(fd_, packet_.data(), packet_.size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        ++sent_;
      std::this_thread::sleep_for(50ms);
    }
  }
  std::vector<std::uint8_t> packet_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST_F(MdnsTest, ANameClaimedOnTheNetworkMovesToTheNextFreeOne) {
  const std::string id = unique_id("claim");
  const std::string name = "vx-" + id;
  NameClaimant other_host(name);
  ASSERT_TRUE(other_host.ok()) << "no raw socket on vxmdns0";
  for (int i = 0; i < 100 && other_host.sent() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(other_host.sent(), 0);
  std::mutex mu;
  std::vector<log::Event> events;
  log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  auto reg = register_mdns({id, "Claimed", "", {}, 1500});
  ASSERT_TRUE(reg) << to_text(reg.error());

  Listing seen = avahi_browse_until(
      [&](const Listing& l) { return l.count(name + " #2") > 0; });
  ASSERT_TRUE(seen.count(name + " #2")) << "not renamed";
  EXPECT_FALSE(seen.count(name));
  EXPECT_EQ(seen[name + " #2"].port, 1500);
  EXPECT_EQ(seen[name + " #2"].host, name + "-2.local");
  const std::string registered = reg->full_name;
  unregister_mdns(std::move(*reg));
  log::set_sink({});
  // The rename is logged with both names.
  const auto renamed = std::find_if(events.begin(), events.end(), [](auto& e) {
    return e.target == "vx_discovery::mdns" &&
           e.message == "mDNS name in use, renamed";
  });
  ASSERT_NE(renamed, events.end());
  ASSERT_EQ(renamed->fields.size(), 2u);
  EXPECT_EQ(renamed->fields[0].value, registered);
  EXPECT_EQ(renamed->fields[1].value.rfind(name, 0), 0u);
  EXPECT_NE(renamed->fields[1].value, registered);
}

TEST_F(MdnsTest, InvalidNameIsRefusedWithOurText) {
  auto reg = register_mdns({std::string(80, 'x'), "n", "", {}, 1});
  ASSERT_FALSE(reg);
  const auto e = reg.error();
  EXPECT_TRUE(e == MdnsError::InvalidServiceName ||
              e == MdnsError::InvalidHostName)
      << to_text(e);
}

TEST_F(MdnsTest, BrowseLastsItsTimeout) {
  const Timestamp t0 = now();
  auto found = browse_mdns(250ms);
  const auto took = now() - t0;
  ASSERT_TRUE(found) << to_text(found.error());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
}

// libdbus keeps the bus address of its first connection for the whole
// process, so this runs in a fresh one.
TEST(MdnsNoDaemonTest, FailsWithFixedTextWhenNoBusAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vx-no-bus",
               1);
        auto reg = register_mdns({"x", "n", "", {}, 1});
        auto found = browse_mdns(250ms);
        const bool ok = !reg && reg.error() == MdnsError::DaemonUnavailable &&
                        !found &&
                        to_text(found.error()) == "mDNS daemon not available";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core::discovery
