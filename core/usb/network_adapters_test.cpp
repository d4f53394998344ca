/*
 * Checks the address filter on handwritten input, then the text form of addresses, and last the
 * live list of the machine. FakeSysfs builds a temporary directory of driver links and deletes it
 * in its destructor, so it must live until the filter has run. Names without an entry there can
 * match only by keyword or subnet.
 */
#include "core/usb/network_adapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace core::usb {
namespace {

IpAddress v6(const char* text) {
  IpAddress a;
  a.is_v6 = true;
  inet_pton(AF_INET6, text, a.bytes.data());
  return a;
}

// A fake /sys/class/net with one driver link per named interface.
class FakeSysfs {
 public:
  FakeSysfs() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vx-sysfs-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~FakeSysfs() { std::filesystem::remove_all(root_); }
  void add(const std::string& name, const std::string& driver) {
    std::filesystem::create_directories(root_ + "/" + name + "/device");
    // The link's target need not exist, because the code under test reads the link's text and
    // doesn't follow it.
    std::filesystem::create_symlink("../../../../bus/usb/drivers/" + driver,
                                    root_ + "/" + name + "/device/driver");
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(NetworkAdaptersTest, SelectsByNameDriverAndSubnet) {
  FakeSysfs sys;
  sys.add("eth1", "rndis_host");
  sys.add("eth2", "ipheth");
  sys.add("eth3", "e1000e");
  sys.add("eth5", "cdc_ncm");
  sys.add("eth6", "cdc_ether");
  const std::vector<InterfaceAddress> in = {
      {"Ethernet 3", IpAddress::v4(192, 168, 42, 129)},
      {"Ethernet 3", IpAddress::v4(192, 168, 43, 5)},
      {"Ethernet 3", v6("fe80::1")},
      {"UsB0", IpAddress::v4(10, 0, 0, 2)},
      {"UsB0", v6("fe80::2")},
      {"usb-lo", IpAddress::v4(127, 0, 0, 1)},
      {"usb-lo", v6("::1")},
      {"eth1", IpAddress::v4(10, 1, 0, 2)},
      {"eth2", v6("fe80::3")},
      {"eth3", IpAddress::v4(10, 3, 0, 2)},
      {"eth4", IpAddress::v4(10, 4, 0, 2)},
      {"eth5", IpAddress::v4(10, 5, 0, 2)},
      {"eth6", IpAddress::v4(10, 6, 0, 2)},
      {"Android-Tether", IpAddress::v4(10, 7, 0, 2)},
      {"wlan0", IpAddress::v4(172, 20, 10, 4)},
      {"wlan0", IpAddress::v4(172, 20, 11, 4)},
      {"../eth1", IpAddress::v4(10, 8, 0, 2)},
  };
  // Input order is kept, and UsB0 appears twice because both of its addresses pass.
  const std::vector<UsbNetworkAdapter> want = {
      {"Ethernet 3", IpAddress::v4(192, 168, 42, 129)},
      {"UsB0", IpAddress::v4(10, 0, 0, 2)},
      {"UsB0", v6("fe80::2")},
      {"eth1", IpAddress::v4(10, 1, 0, 2)},
      {"eth2", v6("fe80::3")},
      {"eth5", IpAddress::v4(10, 5, 0, 2)},
      {"eth6", IpAddress::v4(10, 6, 0, 2)},
      {"Android-Tether", IpAddress::v4(10, 7, 0, 2)},
      {"wlan0", IpAddress::v4(172, 20, 10, 4)},
  };
  EXPECT_EQ(select_usb_adapters(in, sys.root()), want);
}

TEST(NetworkAdaptersTest, AddressTexts) {
  EXPECT_EQ(IpAddress::v4(192, 168, 42, 129).to_text(), "192.168.42.129");
  EXPECT_EQ(v6("fe80:0:0:0:0:0:0:1").to_text(), "fe80::1");
  // Only the longest run of zero groups is shortened; the single zero group before it stays.
  EXPECT_EQ(v6("2001:db8:0:1:0:0:0:1").to_text(), "2001:db8:0:1::1");
}

TEST(NetworkAdaptersTest, MachineListHasNoLoopback) {
  // On a machine without matching adapters the loop body doesn't run and the test passes.
  for (const auto& a : list_usb_network_adapters()) {
    EXPECT_NE(a.address.to_text(), "::1");
    EXPECT_FALSE(!a.address.is_v6 && a.address.bytes[0] == 127);
  }
}

}  // namespace
}  // namespace core::usb
