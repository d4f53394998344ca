/*
 * Checks text in one forward pass: ASCII is skipped in blocks, then one sequence is decoded by its
 * lead byte and the block loops resume after it.
 */
#include "core/common/utf8.h"

#include <cstdint>
#include <cstring>

namespace core {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII runs 32 and then 8 bytes at a time: long texts (a cube LUT) are
    // mostly ASCII.
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
    while (end - p >= 32) {
      std::uint64_t w[4];
      std::memcpy(w, p, sizeof w);
      if ((w[0] | w[1] | w[2] | w[3]) & HIGH_BITS) break;
      p += 32;
    }
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & HIGH_BITS) break;
      p += 8;
    }
    if (p == end) break;
    const std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence takes n + 1 bytes: E2 82 has n = 2 but only 2 bytes left, so it fails before p[2]
    // is read.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, below 0x800, so it is overlong. Two-byte forms need no such test
    // because their leads start at C2.
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace core
