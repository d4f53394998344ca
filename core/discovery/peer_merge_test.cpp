/*
 * Checks the time-out limits and the merge rules on hand-built records, without sockets or
 * namespaces. Each merge test passes a LAN list and an mDNS list, either of which may be empty,
 * and compares the merged records with the expected order and content.
 */
#include "core/discovery/peer_merge.h"

#include <gtest/gtest.h>

namespace core::discovery {
namespace {

using namespace std::chrono_literals;

// A mistyped address makes value() throw, so the test fails instead of running on a wrong address.
SocketAddress addr(const char* ip, std::uint16_t port) {
  return IpAddress::parse(ip).value().with_port(port);
}

DiscoveredPeer peer(std::string id, std::string name, std::string fp,
                    std::vector<SocketAddress> addrs,
                    std::vector<std::string> caps = {"h264"}) {
  return DiscoveredPeer{std::move(id), std::move(name), std::move(fp),
                        std::move(addrs), std::move(caps)};
}

TEST(PeerMergeTest, ClampsTimeout) {
  EXPECT_EQ(clamp_lookup_timeout(0ns), 250ms);
  EXPECT_EQ(clamp_lookup_timeout(10s), 5s);
  EXPECT_EQ(clamp_lookup_timeout(3s), 3s);
  // One nanosecond over the limit shows that the comparison isn't rounded to milliseconds or
  // seconds.
  EXPECT_EQ(clamp_lookup_timeout(5s + 1ns), 5s);
  EXPECT_EQ(clamp_lookup_timeout(-1s), 250ms);
}

TEST(PeerMergeTest, LanRecordWinsAndGainsNewAddresses) {
  auto lan = peer("d1", "Desk", "", {addr("192.168.1.5", 48291)}, {"lan"});
  auto mdns = peer("d1", "Other name", "FP",
                   {addr("192.168.1.5", 48291), addr("10.0.0.7", 48291),
                    addr("fe80::1", 48291)},
                   {"mdns"});
  auto out = merge_peers({lan}, {mdns});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "Desk");
  EXPECT_EQ(out[0].capabilities, std::vector<std::string>{"lan"});
  EXPECT_EQ(out[0].fingerprint, "FP");  // filled because LAN had none
  EXPECT_EQ(out[0].addresses,
            (std::vector<SocketAddress>{addr("192.168.1.5", 48291),
                                        addr("10.0.0.7", 48291),
                                        addr("fe80::1", 48291)}));

  // A fingerprint already present is never replaced.
  auto lan_fp = peer("d1", "Desk", "LANFP", {});
  // The braces copy mdns, so the earlier merge left its "FP" intact for this one.
  EXPECT_EQ(merge_peers({lan_fp}, {mdns})[0].fingerprint, "LANFP");
}

TEST(PeerMergeTest, AddressEqualityIncludesPortAndFamily) {
  // The IPv4-mapped form of 10.0.0.1 is another address.
  auto a = peer("x", "X", "", {addr("10.0.0.1", 1), addr("fe80::1", 1)});
  auto b = peer(
      "x", "X", "",
      {addr("10.0.0.1", 2), addr("::ffff:10.0.0.1", 1), addr("fe80::1", 1)});
  auto out = merge_peers({a}, {b});
  // Two addresses from a, plus port 2 and the mapped form from b; only fe80::1 is a duplicate.
  EXPECT_EQ(out[0].addresses.size(), 4u);
}

TEST(PeerMergeTest, OrdersAddressesByLoopbackThenFamilyStably) {
  auto p = peer("x", "X", "",
                {addr("::1", 1), addr("127.0.0.1", 1), addr("fe80::1", 1),
                 addr("192.168.1.5", 1), addr("::ffff:127.0.0.1", 1),
                 addr("10.1.1.1", 1), addr("127.9.9.9", 1)});
  auto out = merge_peers({}, {p});
  EXPECT_EQ(out[0].addresses,
            (std::vector<SocketAddress>{
                addr("192.168.1.5", 1), addr("10.1.1.1", 1), addr("fe80::1", 1),
                addr("::ffff:127.0.0.1", 1), addr("127.0.0.1", 1),
                addr("127.9.9.9", 1), addr("::1", 1)}));
}

TEST(PeerMergeTest, OrdersRecordsByNameBytes) {
  auto out =
      merge_peers({peer("1", "Beta", "", {}), peer("2", "alpha", "", {})},
                  {peer("3", "Alpha", "", {}), peer("4", "Al", "", {}),
                   peer("5", "\xC3\x84rger", "", {})});
  std::vector<std::string> names;
  for (auto& p : out) names.push_back(p.name);
  // "Al" precedes "Alpha" as its prefix, and "Beta" precedes "alpha" because B is 0x42 and a is
  // 0x61. The last name starts with byte 0xC3, which would come first if bytes were compared as
  // signed.
  EXPECT_EQ(names, (std::vector<std::string>{"Al", "Alpha", "Beta", "alpha",
                                             "\xC3\x84rger"}));
}

TEST(PeerMergeTest, MdnsOnlyPeerKeptAsIs) {
  auto m = peer("m", "M", "", {});
  auto out = merge_peers({}, {m});
  ASSERT_EQ(out.size(), 1u);
  // The equality covers every field, so this also shows that empty ones stay empty.
  EXPECT_EQ(out[0], m);
}

}  // namespace
}  // namespace core::discovery
