/*
 * Makes pairing offers, writes them as URIs and reads them back. The builder uses one fixed
 * parameter order, while the parser takes the parameters in whatever order they come, in a single
 * pass from left to right. The parser first judges each parameter by itself, then checks that all
 * four were present, and looks at the expiry last. That order decides which error a text with
 * several faults gets. The caller supplies the current time, so no clock is read here.
 */
#include "core/crypto/pairing_offer.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <limits>
#include <optional>

#include "core/common/base64url.h"

namespace core::crypto {
namespace {

constexpr std::string_view kPrefix = "vx://p1?";

CryptoError malformed(std::string message) {
  return CryptoError::malformed_pairing_uri(std::move(message));
}

// A decimal u64 with at most one leading "+".
std::optional<std::uint64_t> parse_expiry(std::string_view text) {
  // Only one sign is removed: a lone "+" is then empty and fails, and in "++1" the second sign
  // fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly the maximum and passes, while a 6 lowers the bound to 1844674407370955160
    // and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Expected<PairingOffer, CryptoError> create_pairing_offer(
    const DeviceIdentity& identity, std::span<const SocketAddress> endpoints,
    std::uint64_t now, std::uint64_t ttl_seconds) {
  if (endpoints.empty() || endpoints.size() > MAX_PAIRING_ENDPOINTS)
    return unexpected(malformed("endpoints count must be 1..=8"));
  PairingOffer offer;
  if (int rc =
          gnutls_rnd(GNUTLS_RND_RANDOM, offer.nonce.data(), offer.nonce.size());
      rc < 0)
    return unexpected(CryptoError::random_failure(gnutls_strerror(rc)));
  offer.endpoints.assign(endpoints.begin(), endpoints.end());
  offer.fingerprint = identity_fingerprint(identity);
  // Compares with the room left above `now`, because now + ttl_seconds could wrap round to a time
  // in the past. With `now` 5 below the maximum and a ttl of 300, the result is the maximum.
  offer.expires_at =
      ttl_seconds > std::numeric_limits<std::uint64_t>::max() - now
          ? std::numeric_limits<std::uint64_t>::max()
          : now + ttl_seconds;
  return offer;
}

std::string build_pairing_uri(const PairingOffer& offer) {
  std::string uri(kPrefix);
  uri += "fp=" + fingerprint_text(offer.fingerprint) + "&ep=";
  for (std::size_t i = 0; i < offer.endpoints.size(); ++i) {
    if (i > 0) uri += ',';
    uri += offer.endpoints[i].to_text();
  }
  uri += "&n=" + base64url_encode(offer.nonce);
  uri += "&t=" + std::to_string(offer.expires_at);
  return uri;
}

Expected<PairingOffer, CryptoError> parse_pairing_uri(std::string_view text,
                                                      std::uint64_t now) {
  if (text.size() > MAX_PAIRING_URI_LEN)
    return unexpected(malformed("URI exceeds max length"));
  if (!text.starts_with(kPrefix))
    return unexpected(malformed("missing vx://p1? scheme prefix"));

  // The optionals tell a parameter that never came from one whose value is zero, such as t=0. A
  // repeated t, n or fp replaces the earlier value, while repeated ep lists add up.
  std::optional<Fingerprint> fingerprint;
  std::optional<PairingNonce> nonce;
  std::optional<std::uint64_t> expires_at;
  std::vector<SocketAddress> endpoints;

  std::string_view query = text.substr(kPrefix.size());
  while (true) {
    // For the last parameter find() gives npos, and substr(0, npos) then takes all that is left.
    // The comma loop below works the same way.
    const std::size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    // Also catches the empty parameter left by "&&", by a trailing "&" or by a bare prefix.
    if (eq == std::string_view::npos)
      return unexpected(malformed("malformed query parameter"));
    const std::string_view key = param.substr(0, eq);
    const std::string_view value = param.substr(eq + 1);

    if (key == "t") {
      expires_at = parse_expiry(value);
      if (!expires_at) return unexpected(malformed("invalid expiry timestamp"));
    } else if (key == "n") {
      auto bytes = base64url_decode(value);
      if (!bytes) return unexpected(malformed("invalid nonce encoding"));
      // Must come before the copy, which writes into a fixed 16-byte array.
      if (bytes->size() != PAIRING_NONCE_LEN)
        return unexpected(malformed("nonce must be 16 bytes"));
      nonce.emplace();
      std::copy(bytes->begin(), bytes->end(), nonce->begin());
    } else if (key == "fp") {
      auto fp = parse_fingerprint_text(value);
      if (!fp) return unexpected(fp.error());
      fingerprint = *fp;
    } else if (key == "ep") {
      std::string_view items = value;
      while (true) {
        const std::size_t comma = items.find(',');
        const std::string_view item = items.substr(0, comma);
        // Empty items are skipped and do not count towards the limit, so "ep=,," is accepted here
        // but adds no endpoint.
        if (!item.empty()) {
          // Tested before the item is parsed, so a ninth item gives this error even when it is not
          // a valid address. The count runs across all ep parameters.
          if (endpoints.size() == MAX_PAIRING_ENDPOINTS)
            return unexpected(malformed("too many endpoints"));
          auto address = SocketAddress::parse(item);
          if (!address)
            return unexpected(
                malformed("invalid endpoint: " + std::string(item)));
          endpoints.push_back(*address);
        }
        if (comma == std::string_view::npos) break;
        items.remove_prefix(comma + 1);
      }
    } else {
      return unexpected(malformed("unexpected parameter: " + std::string(key)));
    }
    // Must leave before remove_prefix(): npos + 1 wraps to 0, and the last parameter would be read
    // again without end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  if (!fingerprint) return unexpected(malformed("missing fp"));
  if (!nonce) return unexpected(malformed("missing n"));
  if (!expires_at) return unexpected(malformed("missing t"));
  if (endpoints.empty()) return unexpected(malformed("missing endpoints"));
  // The last valid second is expires_at itself: t=2000 passes at 2000 and fails at 2001.
  if (now > *expires_at)
    return unexpected(CryptoError::pairing_uri_expired(*expires_at, now));

  PairingOffer offer;
  offer.endpoints = std::move(endpoints);
  offer.fingerprint = *fingerprint;
  offer.nonce = *nonce;
  offer.expires_at = *expires_at;
  return offer;
}

}  // namespace core::crypto
