/*
 * Parses the text of a .cube 3D colour table into a CubeLut, or returns a CubeLutError for the
 * first problem found. parse_cube_lut walks the text line by line and picks a branch by keyword; a
 * line without a known keyword is taken as an RGB entry. Number lines go through parse_rgb_triple,
 * which splits them with Tokens and converts each token with read_f32. Trimming, splitting and
 * copying text all step through char_at, so malformed UTF-8 is handled the same way everywhere.
 * The entry count is checked both while reading and at the end.
 */
#include "core/media/cube_lut.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace core::media {
namespace {

constexpr std::string_view kBadSize = "invalid integer after LUT_3D_SIZE";
constexpr std::string_view kNo1d = "1D LUTs are not supported; expected LUT_3D_SIZE";
constexpr std::string_view kTooFew = "expected 3 RGB floats";
constexpr std::string_view kTooMany = "unexpected extra tokens on RGB line";

// Lies above U+10FFFF, so it cannot be confused with a decoded character, and is_space rejects it,
// which keeps malformed bytes inside tokens.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the UTF-8 character at `pos`; a malformed byte is one kInvalid
// character of length 1.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  // `min` is the smallest code point that needs this length; a smaller result is an overlong form.
  // The bytes C0 80 decode to 0, below 0x80, and are refused.
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  // A sequence cut off by the end of the text counts as malformed, which also keeps the loop below
  // from reading past the view.
  if (pos + len > s.size()) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    // Each continuation byte adds six bits: E2 80 83 goes from 0x02 to 0x80 to 0x2003, an em space
    // of length 3.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Scans forward once, because characters vary in length and char_at decodes only from their first
// byte. `begin` equal to s.size() means nothing but white space so far, so a blank string falls
// through to the empty view.
std::string_view trim(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    auto [c, len] = char_at(s, pos);
    if (!is_space(c)) {
      if (begin == s.size()) begin = pos;
      end = pos + len;
    }
    pos += len;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

// Splits at runs of white space.
class Tokens {
 public:
  explicit Tokens(std::string_view s) : s_(s) {}
  std::optional<std::string_view> next() {
    while (pos_ < s_.size()) {
      auto [c, len] = char_at(s_, pos_);
      if (!is_space(c)) break;
      pos_ += len;
    }
    if (pos_ >= s_.size()) return std::nullopt;
    const std::size_t begin = pos_;
    while (pos_ < s_.size()) {
      auto [c, len] = char_at(s_, pos_);
      if (is_space(c)) break;
      pos_ += len;
    }
    return s_.substr(begin, pos_ - begin);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be lower case, since only `a` is folded, and only its ASCII letters.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Reads a number token: sign, digits with an optional point, optional
// exponent, or inf / infinity / nan in any case. Returns nullopt when the token
// is not a number; infinities and NaN come back as such.
std::optional<float> read_f32(std::string_view tok) {
  std::size_t i = 0;
  bool negative = false;
  if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) negative = tok[i++] == '-';
  const std::string_view body = tok.substr(i);
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<float>::quiet_NaN();

  // Decimal exponent of the first significant digit, to tell overflow from
  // underflow should the value be out of range.
  std::int64_t lead = 0;
  bool seen_nonzero = false;
  std::size_t int_digits = 0, frac_digits = 0;
  for (; i < tok.size() && is_digit(tok[i]); ++i, ++int_digits) {
    if (seen_nonzero) {
      ++lead;
    } else if (tok[i] != '0') {
      seen_nonzero = true;
    }
  }
  if (i < tok.size() && tok[i] == '.') {
    for (++i; i < tok.size() && is_digit(tok[i]); ++i) {
      ++frac_digits;
      if (!seen_nonzero && tok[i] != '0') {
        seen_nonzero = true;
        lead = -static_cast<std::int64_t>(frac_digits);
      }
    }
  }
  // Accepts "5." and ".5" but not a lone sign or point. It also guarantees that `tok` is not empty
  // when front() is called below.
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) exp_negative = tok[i++] == '-';
    std::size_t exp_digits = 0;
    // Further digits are consumed but no longer added once the exponent reaches 1'000'000'000, so
    // it stays below ten billion and cannot overflow, while the sign of lead + exponent still
    // comes out right.
    for (; i < tok.size() && is_digit(tok[i]); ++i, ++exp_digits)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (tok[i] - '0');
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Trailing characters make the whole token invalid, as in "1.0f" or "1.2.3".
  if (i != tok.size()) return std::nullopt;

  // from_chars rounds the decimal text once, straight to f32; it takes no '+'.
  const std::string_view digits = tok.front() == '+' ? tok.substr(1) : tok;
  float value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports overflow and underflow with the same code. 1e39 has lead 0 and exponent 39,
  // so it becomes infinity, which parse_rgb_triple then reports as non-finite; 1e-60 gives -60 and
  // becomes zero.
  if (ec == std::errc::result_out_of_range) {
    if (seen_nonzero && lead + exponent >= 0)  // at least 1: too large
      return negative ? -std::numeric_limits<float>::infinity()
                      : std::numeric_limits<float>::infinity();
    return negative ? -0.0f : 0.0f;  // rounds to zero
  }
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Takes decimal digits with an optional '+'. An empty string, a lone '+', a minus sign or a value
// beyond 64 bits gives nullopt.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v = 1844674407370955161 the digit
    // 5 still fits, giving the maximum, and 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Copies at most `max_chars` characters of `s`; malformed UTF-8 becomes
// U+FFFD, so titles and error texts are always valid text.
std::string valid_text(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  // The limit counts characters, not bytes, so a multi-byte character is never cut in half. Each
  // malformed byte counts as one character.
  for (std::size_t pos = 0; pos < s.size() && chars < max_chars; ++chars) {
    auto [c, len] = char_at(s, pos);
    if (c == kInvalid)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(pos, len));
    pos += len;
  }
  return out;
}

// The title: quotes stripped at both ends, cut to 64 characters.
std::string make_title(std::string_view rest) {
  // White space is trimmed before the quotes are removed, so spaces inside the quotes stay in the
  // title.
  std::string_view t = trim(rest);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return valid_text(t, LUT_TITLE_MAX_CHARS);
}

// substr shortens the count to what is there, so a string shorter than the prefix compares
// unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

CubeLutError CubeLutError::too_large(std::uint64_t bytes) {
  CubeLutError e;
  e.kind = Kind::TooLarge;
  e.bytes = bytes;
  return e;
}
CubeLutError CubeLutError::missing_size() {
  CubeLutError e;
  e.kind = Kind::MissingSize;
  return e;
}
CubeLutError CubeLutError::unsupported_size(std::uint64_t size) {
  CubeLutError e;
  e.kind = Kind::UnsupportedSize;
  e.size = size;
  return e;
}
CubeLutError CubeLutError::invalid_entry(std::uint64_t line, std::string message) {
  CubeLutError e;
  e.kind = Kind::InvalidEntry;
  e.line = line;
  e.message = std::move(message);
  return e;
}
CubeLutError CubeLutError::non_finite(std::uint64_t line) {
  CubeLutError e;
  e.kind = Kind::NonFinite;
  e.line = line;
  return e;
}
CubeLutError CubeLutError::count_mismatch(std::uint64_t expected, std::uint64_t found) {
  CubeLutError e;
  e.kind = Kind::CountMismatch;
  e.expected = expected;
  e.found = found;
  return e;
}

// The limits are written out in these messages, so they have to be changed together with
// LUT_MAX_BYTES, LUT_MIN_SIZE and LUT_MAX_SIZE.
std::string fmt_cube_lut_error(const CubeLutError& e) {
  switch (e.kind) {
    case CubeLutError::Kind::TooLarge:
      return fmt::format("LUT file exceeds 8 MiB limit ({} bytes)", e.bytes);
    case CubeLutError::Kind::MissingSize:
      return "missing LUT_3D_SIZE header";
    case CubeLutError::Kind::UnsupportedSize:
      return fmt::format("unsupported LUT_3D_SIZE={} (supported: 2..=65)", e.size);
    case CubeLutError::Kind::InvalidEntry:
      return fmt::format("invalid LUT entry at line {}: {}", e.line, e.message);
    case CubeLutError::Kind::NonFinite:
      return fmt::format("non-finite floating point value in LUT at line {}", e.line);
    case CubeLutError::Kind::CountMismatch:
      return fmt::format("LUT entry count mismatch: expected {}, found {}", e.expected,
                         e.found);
  }
  return {};
}

// Needs exactly three finite numbers and stops at the first bad token. `line` is used only in
// errors. Serves both table entries and the DOMAIN lines.
Expected<Rgb, CubeLutError> parse_rgb_triple(std::string_view text, std::uint64_t line) {
  Tokens tokens(text);
  Rgb rgb{};
  for (float& v : rgb) {
    auto tok = tokens.next();
    if (!tok) return unexpected(CubeLutError::invalid_entry(line, std::string(kTooFew)));
    auto value = read_f32(*tok);
    if (!value)
      return unexpected(
          CubeLutError::invalid_entry(line, fmt::format("invalid float token: {}",
                                            valid_text(*tok, tok->size()))));
    if (!std::isfinite(*value)) return unexpected(CubeLutError::non_finite(line));
    v = *value;
  }
  if (tokens.next())
    return unexpected(CubeLutError::invalid_entry(line, std::string(kTooMany)));
  return rgb;
}

Expected<CubeLut, CubeLutError> parse_cube_lut(std::string_view text) {
  if (text.size() > LUT_MAX_BYTES) return unexpected(CubeLutError::too_large(text.size()));

  CubeLut lut;
  bool have_size = false;
  // The header may come after entries, so until it is read this fixed cap bounds how many are
  // stored.
  std::uint64_t limit = LUT_ENTRY_LIMIT_BEFORE_SIZE;
  std::uint64_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view raw =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counted before blank and comment lines are skipped, so errors give the 1-based line of the
    // file.
    ++line_no;
    if (nl != std::string_view::npos && !raw.empty() && raw.back() == '\r')
      raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;

    if (starts_with(line, "TITLE")) {
      lut.title = make_title(line.substr(5));
    } else if (starts_with(line, "LUT_3D_SIZE")) {
      auto n = read_u64(trim(line.substr(11)));
      if (!n) return unexpected(CubeLutError::invalid_entry(line_no, std::string(kBadSize)));
      // The range check comes before cubing and reserving, so a huge number in the header cannot
      // overflow the product or request a huge allocation.
      if (*n < LUT_MIN_SIZE || *n > LUT_MAX_SIZE)
        return unexpected(CubeLutError::unsupported_size(*n));
      lut.size = static_cast<std::uint32_t>(*n);
      have_size = true;
      // A size of 2 allows 8 entries. If the header is repeated, the last one sets the size and
      // the limit.
      limit = std::uint64_t{lut.size} * lut.size * lut.size;
      lut.entries.reserve(static_cast<std::size_t>(limit));
    } else if (starts_with(line, "DOMAIN_MIN") || starts_with(line, "DOMAIN_MAX")) {
      auto rgb = parse_rgb_triple(line.substr(10), line_no);
      if (!rgb) return unexpected(std::move(rgb.error()));
      (line[8] == 'I' ? lut.domain_min : lut.domain_max) = *rgb;
    } else if (starts_with(line, "LUT_1D_SIZE")) {
      return unexpected(CubeLutError::invalid_entry(line_no, std::string(kNo1d)));
    } else {
      // Checked before parsing, so a surplus line is a count mismatch even when its text is
      // malformed. Reading stops here, so `found` is the count up to this line and not the total
      // in the file.
      if (lut.entries.size() >= limit)
        return unexpected(CubeLutError::count_mismatch(limit, lut.entries.size() + 1));
      auto rgb = parse_rgb_triple(line, line_no);
      if (!rgb) return unexpected(std::move(rgb.error()));
      lut.entries.push_back(*rgb);
    }
  }

  // Also the result for empty text. It is tested before the count, since without a header there is
  // no size to compare with.
  if (!have_size) return unexpected(CubeLutError::missing_size());
  const std::uint64_t want = std::uint64_t{lut.size} * lut.size * lut.size;
  // Catches tables that are too short, and entries read before a header whose size turns out to be
  // too small for them.
  if (lut.entries.size() != want)
    return unexpected(CubeLutError::count_mismatch(want, lut.entries.size()));
  return lut;
}

}  // namespace core::media
