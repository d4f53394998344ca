/*
 * Checks the conversions between advertisements, TXT items and peer records, and the mapping of
 * Avahi error codes, without a daemon. Inputs are built by hand, so each expectation follows from
 * literal values. The record tests move from complete data to missing, empty, repeated and
 * malformed TXT items. The tests share no state, so their order does not matter.
 */
#include "core/discovery/mdns_records.h"

#include <avahi-common/error.h>
#include <gtest/gtest.h>

#include "core/discovery/mdns_error.h"

namespace core::discovery {
namespace {

TEST(MdnsRecordsTest, NamesAndTxtOfAnAdvertisement) {
  PeerAdvertisement ad{
      "AbCdEfGhIjKl", "Studio", "F00", {"h264", "pcm16", "quic"}, 48291};
  EXPECT_EQ(mdns_instance_name(ad), "vx-AbCdEfGhIjKl");
  EXPECT_EQ(mdns_host_name(ad), "vx-AbCdEfGhIjKl.local.");
  EXPECT_EQ(mdns_txt_properties(ad),
            (std::map<std::string, std::string>{{"v", "1"},
                                                {"id", "AbCdEfGhIjKl"},
                                                {"name", "Studio"},
                                                {"fp", "F00"},
                                                {"p", "48291"},
                                                {"cap", "h264,pcm16,quic"}}));
  // Nothing of this name survives sanitising, so the default name is published. Without
  // capabilities the "cap" key is still present, with an empty value.
  PeerAdvertisement bare{"a b", "\t|", "", {}, 1};
  auto txt = mdns_txt_properties(bare);
  EXPECT_EQ(txt.at("name"), "Vantorelix Device");
  EXPECT_EQ(txt.at("cap"), "");
  EXPECT_EQ(txt.at("id"), "a b");  // unchanged, not sanitised
  EXPECT_EQ(mdns_instance_name(bare), "vx-a b");
}

TEST(MdnsRecordsTest, PeerFromResolvedFallbacks) {
  ResolvedService s;
  s.full_name = "vx-x._vantorelix._udp.local.";
  s.port = 48291;
  s.addresses = {IpAddress::v4(10, 0, 0, 1), IpAddress::v4(10, 0, 0, 2),
                 IpAddress::parse("fe80::2").value()};
  // With no TXT items, each lookup returns nullopt and its fallback applies; the capability list
  // stays empty instead of holding one empty string.
  auto p = peer_from_resolved(s);
  EXPECT_EQ(p.id, s.full_name);
  EXPECT_EQ(p.name, "Vantorelix PC");
  EXPECT_EQ(p.fingerprint, "");
  EXPECT_TRUE(p.capabilities.empty());
  ASSERT_EQ(p.addresses.size(), 3u);
  // The service has one port, which is copied to each address, IPv6 included.
  for (auto& a : p.addresses) EXPECT_EQ(a.port, 48291);
  EXPECT_EQ(IpAddress::of(p.addresses[2]), IpAddress::parse("fe80::2").value());
}

TEST(MdnsRecordsTest, PeerFromResolvedTxtRules) {
  ResolvedService s;
  s.full_name = "full";
  s.port = 1;
  // Keys match in mixed case. "ID" without a value comes before "id", and the first match wins, so
  // "second" is not used. The byte 0xFF cannot occur in UTF-8.
  s.txt = {{"ID", std::nullopt}, {"Name", ""}, {"fP", std::string("\xFF")},
           {"cap", ",a,,b,"},    {"p", "999"}, {"id", "second"}};
  auto p = peer_from_resolved(s);
  EXPECT_EQ(p.id, "");  // key without value: empty, not the full name
  EXPECT_EQ(p.name, "Vantorelix Device");
  EXPECT_EQ(p.fingerprint, "");  // not UTF-8
  EXPECT_EQ(p.capabilities, (std::vector<std::string>{"", "a", "", "b", ""}));

  ResolvedService t;
  t.txt = {{"cap", ""}, {"name", "  Desk\x01 "}, {"id", "i"}};
  auto q = peer_from_resolved(t);
  // A "cap" that is present but empty still passes once through the split, giving one empty entry.
  EXPECT_EQ(q.capabilities, std::vector<std::string>{""});
  EXPECT_EQ(q.name, "Desk");
  EXPECT_EQ(q.id, "i");
}

TEST(MdnsErrorTest, MapsAvahiCodes) {
  struct Case {
    int code;
    MdnsError want;
  } cases[] = {
      {AVAHI_ERR_NO_DAEMON, MdnsError::DaemonUnavailable},
      {AVAHI_ERR_DBUS_ERROR, MdnsError::DaemonUnavailable},
      {AVAHI_ERR_DISCONNECTED, MdnsError::DaemonUnavailable},
      {AVAHI_ERR_INVALID_SERVICE_NAME, MdnsError::InvalidServiceName},
      {AVAHI_ERR_INVALID_HOST_NAME, MdnsError::InvalidHostName},
      {AVAHI_ERR_COLLISION, MdnsError::NameCollision},
      {AVAHI_ERR_FAILURE, MdnsError::RegistrationFailed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The same fallback goes in for each row, so a row that wants another value proves its code
    // has its own mapping.
    EXPECT_EQ(from_avahi(c.code, MdnsError::RegistrationFailed), c.want);
  }
  EXPECT_EQ(to_text(MdnsError::DaemonUnavailable), "mDNS daemon not available");
}

}  // namespace
}  // namespace core::discovery
