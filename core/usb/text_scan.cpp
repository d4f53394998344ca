/*
 * Finds white space and repairs UTF-8 by working directly on bytes. white_space_at compares the
 * start of a view with the encoded forms of the white-space characters; trimming, splitting and
 * the backward check all build on it. Trimming and splitting return views into the caller's text,
 * which must outlive them, while utf8_lossy returns a new string.
 */
#include "core/usb/text_scan.h"

#include <array>
#include <cstdint>

namespace core::usb {
namespace {

// Length of the White_Space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  static constexpr std::array<std::string_view, 17> kMultiByte = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
      "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF"};
  for (std::string_view w : kMultiByte)
    if (s.starts_with(w)) return w.size();
  if (s.starts_with("\xE2\x81\x9F") || s.starts_with("\xE3\x80\x80")) return 3;
  return 0;
}

// Length of the White_Space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  // Tries the last one, two and three bytes. The length found must equal n: for a suffix " ab" the
  // blank at its front gives 1, not 3, so it isn't taken for trailing white space.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text)) text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no piece is open, so runs of white space add no empty pieces.
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t n = white_space_at(text.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos)
        out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Moving one byte at a time can't match inside a valid multi-byte character, because no
      // white-space form begins with a continuation byte.
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need = 0;               // continuation bytes after the lead
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation
    // C0 and C1 could only begin overlong forms, so they keep need at 0 like stray continuation
    // bytes.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // After E0, a lower bound of A0 refuses overlong forms; after ED, an upper bound of 9F
      // refuses surrogates, which start at ED A0 80.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      // The same for four bytes: F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay
      // within U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t got = 0;
    while (got < need && i + 1 + got < bytes.size()) {
      const auto c = static_cast<std::uint8_t>(bytes[i + 1 + got]);
      const std::uint8_t l = got == 0 ? lo : 0x80;
      const std::uint8_t h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(bytes.substr(i, need + 1));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // Skips the lead and the continuations accepted so far; the byte that broke the sequence is
    // read again. E2 82 78 gives got = 1, so one U+FFFD is written and 78 ("x") survives.
    i += 1 + got;
  }
  return out;
}

}  // namespace core::usb
