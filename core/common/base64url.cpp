/*
 * Converts bytes to unpadded base64url text and back. The decoder's reverse table is derived from
 * the encoder's alphabet at compile time, so the two cannot disagree. Decoding is strict: '=' and
 * whitespace are rejected like other foreign characters.
 */
#include "core/common/base64url.h"

#include <array>

namespace core {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // The cast keeps the index non-negative where char is signed. 'A' maps to 0 and '_' to 63; the
  // rest stay -1.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kReverse = make_reverse();

}  // namespace

std::string_view to_text(Base64Error e) {
  switch (e) {
    case Base64Error::InvalidCharacter:
      return "invalid base64url character";
    case Base64Error::InvalidLength:
      return "invalid base64url length";
    case Base64Error::NonZeroTrailingBits:
      return "invalid base64url trailing bits";
  }
  return "invalid base64url";
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds 4n/3 up: 1 byte needs 2 characters, 2 need 3 and 3 need 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
  } else if (rest == 2) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
  }
  return out;
}

Expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(
    std::string_view text) {
  // One character beyond a full group carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return unexpected(Base64Error::InvalidLength);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kReverse[static_cast<unsigned char>(c)];
    if (v < 0) return unexpected(Base64Error::InvalidCharacter);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so `acc` cannot overflow on long input. For "_w" the
      // values 63 and 48 give 4080: the byte is 255 and the 4 leftover bits are 0. "_x" would
      // leave 1 and fail below.
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so every byte string has exactly one text.
  if (acc != 0) return unexpected(Base64Error::NonZeroTrailingBits);
  return out;
}

}  // namespace core
