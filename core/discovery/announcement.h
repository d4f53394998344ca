// The LAN beacon's datagrams: the one-line announcement, the query, and the
// text sanitisers that make an advertisement fit the format. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/discovery/peer_records.h"

namespace core::discovery {

inline constexpr std::uint16_t DISCOVERY_PORT = 48292;
inline constexpr std::string_view DISCOVERY_QUERY = "VXD1|Q";
inline constexpr std::string_view ANNOUNCEMENT_PREFIX = "VXD1|A|";
// Receive buffer of the beacon and the query; also the largest datagram
// `parse_announcement` accepts.
inline constexpr std::size_t DISCOVERY_BUFFER_LEN = 512;
inline constexpr std::size_t MAX_DISPLAY_NAME_BYTES = 48;
inline constexpr std::string_view FALLBACK_DISPLAY_NAME = "Vantorelix Device";

// Keeps ASCII letters, digits, '_' and '-' in order, stopping once `limit`
// characters are kept.
std::string sanitize_token(std::string_view text, std::size_t limit);

// Drops '|' and control characters, trims white space, falls back to
// "Vantorelix Device" when nothing is left and cuts to at most 48 bytes on a
// character boundary. Bytes that are not valid UTF-8 are dropped too, so the
// result is always valid UTF-8 and never empty.
std::string sanitize_display_name(std::string_view text);

// Returns the announcement payload: id, port, fingerprint and name in this
// order, at most 172 bytes.
std::string build_announcement(const PeerAdvertisement& advertisement);

// Returns the desktop a datagram from `source` announces, or nothing when any
// check fails. The single address is `source` with the announced port.
std::optional<DiscoveredPeer> parse_announcement(
    std::span<const std::uint8_t> datagram, const IpAddress& source);

}  // namespace core::discovery
