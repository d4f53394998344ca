/*
 * Converts in both directions between peer records and mDNS data: an advertisement becomes names
 * and TXT strings, and a resolved service becomes a DiscoveredPeer. The host name is built from
 * the instance name, so the two begin alike. Reading goes through txt_value, which tells a missing
 * key from an empty one, and the fallbacks depend on that difference. No state is kept between
 * calls.
 */
#include "core/discovery/mdns_records.h"

#include "core/common/utf8.h"
#include "core/discovery/announcement.h"

namespace core::discovery {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the first item whose key matches; empty for a key-only item
// or a value that is not UTF-8; nothing when the key is missing.
std::optional<std::string> txt_value(const std::vector<TxtItem>& txt,
                                     std::string_view key) {
  for (const TxtItem& item : txt) {
    if (!equal_ignoring_ascii_case(item.key, key)) continue;
    // An empty string, unlike nullopt, keeps the caller's value_or from applying its fallback. The
    // search also ends here, so a later duplicate of the key is not consulted.
    if (!item.value || !is_valid_utf8(*item.value)) return std::string();
    return *item.value;
  }
  return std::nullopt;
}

}  // namespace

std::string mdns_instance_name(const PeerAdvertisement& advertisement) {
  return "vx-" + advertisement.id;
}

std::string mdns_host_name(const PeerAdvertisement& advertisement) {
  return mdns_instance_name(advertisement) + ".local.";
}

std::map<std::string, std::string> mdns_txt_properties(
    const PeerAdvertisement& advertisement) {
  std::string cap;
  for (std::size_t i = 0; i < advertisement.capabilities.size(); ++i) {
    if (i > 0) cap += ',';
    cap += advertisement.capabilities[i];
  }
  return {
      {"v", "1"},
      {"id", advertisement.id},
      {"name", sanitize_display_name(advertisement.name)},
      {"fp", advertisement.fingerprint},
      {"p", std::to_string(advertisement.port)},
      {"cap", cap},
  };
}

DiscoveredPeer peer_from_resolved(const ResolvedService& service) {
  DiscoveredPeer peer;
  peer.id = txt_value(service.txt, "id").value_or(service.full_name);
  peer.name = sanitize_display_name(
      txt_value(service.txt, "name").value_or("Vantorelix PC"));
  peer.fingerprint = txt_value(service.txt, "fp").value_or("");
  // The port comes from the resolved service; the TXT property "p" is not read back.
  for (const IpAddress& ip : service.addresses)
    peer.addresses.push_back(ip.with_port(service.port));
  if (auto cap = txt_value(service.txt, "cap")) {
    std::string_view rest = *cap;
    // Empty pieces are kept: ",a,,b," gives "", "a", "", "b", "", and an empty value gives one
    // empty string. Only a missing key leaves the list empty.
    while (true) {
      const std::size_t comma = rest.find(',');
      peer.capabilities.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return peer;
}

}  // namespace core::discovery
