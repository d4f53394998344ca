/*
 * Turns an advertisement into the beacon's one-line text and reads such a datagram back into a
 * peer record. On the way out, the sanitisers strip '|' from the text values, so none of them can
 * start a new field. On the way in, the whole datagram is checked first, then a loop takes the
 * fields in any order: a malformed field or port rejects everything, while an unfit id or
 * fingerprint is merely ignored. Nothing is kept between calls.
 */
#include "core/discovery/announcement.h"

#include <cstdint>
#include <vector>

#include "core/common/socket_address.h"
#include "core/common/utf8.h"

namespace core::discovery {
namespace {

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// True for an empty string as well, so the caller decides about that: an id must not be empty, a
// fingerprint may be.
bool is_token(std::string_view s) {
  for (char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

// One decoded character: its code point and its bytes in the input.
struct Char {
  std::uint32_t cp;
  std::string_view bytes;
};

// Decodes the next character at `pos`; nothing (and `pos` past one byte) for
// a byte that does not start a valid sequence.
std::optional<Char> next_char(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  const auto b = static_cast<std::uint8_t>(s[pos]);
  std::size_t n = 0;
  if (b < 0x80)
    n = 1;
  else if (b >= 0xC2 && b <= 0xDF)
    n = 2;
  else if (b >= 0xE0 && b <= 0xEF)
    n = 3;
  else if (b >= 0xF0 && b <= 0xF4)
    n = 4;
  if (n == 0 || start + n > s.size() || !is_valid_utf8(s.substr(start, n))) {
    pos = start + 1;
    return std::nullopt;
  }
  // The shift leaves the payload bits of the lead byte. For C3 A9, n = 2 and the mask is 1F, so cp
  // starts as 3 and becomes (3 << 6) | 29 = E9.
  std::uint32_t cp = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i)
    cp = (cp << 6) | (static_cast<std::uint8_t>(s[start + i]) & 0x3F);
  pos = start + n;
  return Char{cp, s.substr(start, n)};
}

bool is_control(std::uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// White_Space characters that can survive the control-character removal.
bool is_white_space(std::uint32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Accepts an optional '+' and one or more digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  return SocketAddress::parse_port(v);
}

}  // namespace

std::string sanitize_token(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    if (is_token_char(c)) out.push_back(c);
  }
  return out;
}

std::string sanitize_display_name(std::string_view text) {
  std::vector<Char> kept;
  for (std::size_t pos = 0; pos < text.size();) {
    auto ch = next_char(text, pos);
    if (!ch || ch->cp == '|' || is_control(ch->cp)) continue;
    kept.push_back(*ch);
  }
  // Trimming follows the filtering, so white space that stood behind a dropped character goes too:
  // "| Bob" becomes "Bob".
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && is_white_space(kept[first].cp)) ++first;
  while (last > first && is_white_space(kept[last - 1].cp)) --last;
  if (first == last) return std::string(FALLBACK_DISPLAY_NAME);
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    // Stops at the first character that does not fit: after 47 bytes a two-byte character would
    // make 49, and no shorter one behind it is taken instead.
    if (out.size() + kept[i].bytes.size() > MAX_DISPLAY_NAME_BYTES) break;
    out.append(kept[i].bytes);
  }
  return out;
}

std::string build_announcement(const PeerAdvertisement& advertisement) {
  // The largest result is 7 + 3 + 32 + 3 + 5 + 4 + 64 + 6 + 48 = 172 bytes.
  std::string out(ANNOUNCEMENT_PREFIX);
  out += "id=";
  out += sanitize_token(advertisement.id, 32);
  out += "|p=";
  out += std::to_string(advertisement.port);
  out += "|fp=";
  out += sanitize_token(advertisement.fingerprint, 64);
  out += "|name=";
  out += sanitize_display_name(advertisement.name);
  return out;
}

std::optional<DiscoveredPeer> parse_announcement(
    std::span<const std::uint8_t> datagram, const IpAddress& source) {
  if (datagram.empty() || datagram.size() > DISCOVERY_BUFFER_LEN)
    return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()),
                              datagram.size());
  if (!is_valid_utf8(text) || !text.starts_with(ANNOUNCEMENT_PREFIX))
    return std::nullopt;

  std::optional<std::string> id;
  std::optional<std::string> name;
  std::string fingerprint;
  std::uint16_t port = 0;

  std::string_view rest = text.substr(ANNOUNCEMENT_PREFIX.size());
  while (true) {
    const std::size_t bar = rest.find('|');
    const std::string_view field = rest.substr(0, bar);
    const std::size_t eq = field.find('=');
    // An empty field, such as one after a trailing '|', fails here too. Only the first '=' splits,
    // so a name may contain more.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = field.substr(0, eq);
    const std::string_view value = field.substr(eq + 1);
    if (key == "p") {
      auto p = parse_port(value);
      if (!p) return std::nullopt;
      if (*p != 0) port = *p;  // 0 neither sets nor clears
    } else if (key == "id") {
      if (!value.empty() && value.size() <= 32 && is_token(value))
        id = std::string(value);
    } else if (key == "fp") {
      if (value.size() <= 64 && is_token(value))
        fingerprint = std::string(value);
    } else if (key == "name") {
      name = sanitize_display_name(value);
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  // If a key is repeated, its last acceptable value has won by now.
  if (!id || port == 0) return std::nullopt;

  DiscoveredPeer peer;
  peer.id = std::move(*id);
  // This default is for a missing name field; a field that is present but empty has already become
  // FALLBACK_DISPLAY_NAME.
  peer.name = name ? std::move(*name) : std::string("Vantorelix Studio");
  peer.fingerprint = std::move(fingerprint);
  peer.addresses.push_back(source.with_port(port));
  peer.capabilities = {"h264", "pcm16", "quic"};
  return peer;
}

}  // namespace core::discovery
