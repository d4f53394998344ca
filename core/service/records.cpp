/*
 * Looks up and summarises seated phones, and turns an IP address into its display text and link
 * type. The device helpers walk the slot-ordered map and take no lock themselves. The address
 * helpers branch on IPv4 or IPv6 and work from the raw bytes.
 */
#include "core/service/records.h"

#include <fmt/format.h>

#include <algorithm>

namespace core::service {

// The pointer leads into the map, so it holds only while the caller keeps the lock and the record
// is not erased.
const ConnectedDevice* find_device_by_key(const ConnectedDeviceMap& devices,
                                          const crypto::PeerPublicKey& key) {
  for (const auto& [slot, device] : devices)
    if (device.peer_key == key) return &device;
  return nullptr;
}

ConnectedDevice* find_device_by_key(ConnectedDeviceMap& devices,
                                    const crypto::PeerPublicKey& key) {
  for (auto& [slot, device] : devices)
    if (device.peer_key == key) return &device;
  return nullptr;
}

std::vector<ConnectedDeviceSummary> connected_device_summaries(
    const ConnectedDeviceMap& devices) {
  std::vector<ConnectedDeviceSummary> out;
  out.reserve(devices.size());
  for (const auto& [slot, device] : devices)
    out.push_back({device.device_name, slot, device.transport});
  return out;
}

namespace {

std::string v4_text(const std::array<unsigned char, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written as "::".
std::string v6_text(const asio::ip::address_v6::bytes_type& b) {
  if (std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
      b[10] == 0xff && b[11] == 0xff)
    return "::ffff:" + v4_text({b[12], b[13], b[14], b[15]});

  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i)
    groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a strictly longer run replaces the best. In 2001:db8:0:0:1:0:0:1 the run at group 2
    // stays ahead of the equal one at group 5.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i steps over the last group of the run, hence one less here.
      i += best_len - 1;
      continue;
    }
    // The first group needs no separator, and after "::" another colon would be wrong.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string ip_address_text(const asio::ip::address& address) {
  if (address.is_v4()) return v4_text(address.to_v4().to_bytes());
  return v6_text(address.to_v6().to_bytes());
}

std::string transport_text(const asio::ip::address& address) {
  if (address.is_v4()) {
    if (address.to_v4().to_bytes()[0] == 127) return "USB";
  } else {
    if (address.to_v6().is_loopback()) return "USB";
  }
  return "Wi-Fi";
}

}  // namespace core::service
