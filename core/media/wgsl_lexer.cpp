/*
 * Turns WGSL source text into a vector of tokens closed by an end marker, or into the first
 * Diagnostic met. tokenize() limits the size and passes the text to a Lexer, whose run() skips
 * blanks and comments, then picks a scan by the next character. Token scans look ahead without
 * moving and commit through advance(), which keeps the byte position and the line and column in
 * step. The punctuation table also serves tok_name(), which maps a kind back to its spelling.
 */
#include "core/media/wgsl_lexer.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/common/utf8.h"

namespace core::media::wgsl {
namespace {

struct Punct {
  std::string_view text;
  Tok kind;
};
// Longest spellings first so that maximal munch falls out of a linear scan.
constexpr Punct kPuncts[] = {
    {"<<=", Tok::ShlEq},    {">>=", Tok::ShrEq},   {"->", Tok::Arrow},
    {"<<", Tok::Shl},       {">>", Tok::Shr},      {"<=", Tok::Le},
    {">=", Tok::Ge},        {"==", Tok::EqEq},     {"!=", Tok::Ne},
    {"&&", Tok::AmpAmp},    {"||", Tok::PipePipe}, {"+=", Tok::PlusEq},
    {"-=", Tok::MinusEq},   {"*=", Tok::StarEq},   {"/=", Tok::SlashEq},
    {"%=", Tok::PercentEq}, {"&=", Tok::AmpEq},    {"|=", Tok::PipeEq},
    {"^=", Tok::CaretEq},   {"++", Tok::PlusPlus}, {"--", Tok::MinusMinus},
    {"(", Tok::LParen},     {")", Tok::RParen},    {"{", Tok::LBrace},
    {"}", Tok::RBrace},     {"[", Tok::LBracket},  {"]", Tok::RBracket},
    {"<", Tok::Lt},         {">", Tok::Gt},        {"=", Tok::Assign},
    {"+", Tok::Plus},       {"-", Tok::Minus},     {"*", Tok::Star},
    {"/", Tok::Slash},      {"%", Tok::Percent},   {"&", Tok::Amp},
    {"|", Tok::Pipe},       {"^", Tok::Caret},     {"~", Tok::Tilde},
    {"!", Tok::Bang},       {",", Tok::Comma},     {":", Tok::Colon},
    {";", Tok::Semicolon},  {".", Tok::Dot},       {"@", Tok::At},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

class Lexer {
 public:
  explicit Lexer(std::string_view s) : src_(s) {}

  Expected<std::vector<Token>, Diagnostic> run() {
    // Checking the whole text first lets comments hold any valid UTF-8 while the scan below works
    // byte by byte without decoding.
    if (!is_valid_utf8(src_)) return fail(here(), "source is not valid UTF-8");
    std::vector<Token> out;
    for (;;) {
      if (auto skipped = skip_blank_and_comments(); !skipped)
        return unexpected(skipped.error());
      Token t;
      t.loc = here();
      if (pos_ >= src_.size()) {
        // Only the location is set on this last token, so the end marker's kind is Token's
        // default; changing that default changes how the stream ends.
        out.push_back(t);
        return out;
      }
      const char c = src_[pos_];
      // A dot starts a number only when a digit follows: ".5" is one literal, while "v.x" gives
      // Ident, Dot, Ident.
      if (is_digit(c) ||
          (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1]))) {
        if (auto ok = number(t); !ok) return unexpected(ok.error());
      } else if (is_ident_start(c)) {
        std::size_t end = pos_;
        while (end < src_.size() && is_ident_char(src_[end])) ++end;
        t.kind = Tok::Ident;
        t.text = src_.substr(pos_, end - pos_);
        advance(end - pos_);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        return fail(t.loc,
                    "unsupported: non-ASCII characters outside comments");
      } else {
        // No context is kept, so the two closing brackets of "array<vec2<f32>>" arrive as one Shr
        // token and not as two Gt tokens.
        bool matched = false;
        for (const Punct& p : kPuncts) {
          if (p.text[0] == c && src_.substr(pos_, p.text.size()) == p.text) {
            t.kind = p.kind;
            t.text = src_.substr(pos_, p.text.size());
            advance(p.text.size());
            matched = true;
            break;
          }
        }
        if (!matched) return fail(t.loc, "invalid character in source");
      }
      out.push_back(t);
    }
  }

 private:
  static unexpected<Diagnostic> fail(SourceLoc at, std::string msg) {
    return unexpected(Diagnostic{at, std::move(msg)});
  }
  SourceLoc here() const { return loc_; }

  // Moves pos_ and loc_ together, stopping at the end of input. Stepping 3 bytes over "a\nb" from
  // 1:1 ends at 2:2. The offset cast cannot truncate because tokenize() refuses sources above the
  // 32-bit maximum.
  void advance(std::size_t n) {
    for (std::size_t i = 0; i < n && pos_ < src_.size(); ++i, ++pos_) {
      if (src_[pos_] == '\n') {
        ++loc_.line;
        loc_.col = 1;
      } else {
        ++loc_.col;
      }
    }
    loc_.offset = static_cast<std::uint32_t>(pos_);
  }

  static bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
           c == '\f';
  }

  Expected<void, Diagnostic> skip_blank_and_comments() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (is_blank(c)) {
        advance(1);
      } else if (src_.substr(pos_, 2) == "//") {
        while (pos_ < src_.size() && src_[pos_] != '\n') advance(1);
      } else if (src_.substr(pos_, 2) == "/*") {
        // Block comments nest.
        const SourceLoc open = here();
        std::size_t depth = 0;
        do {
          if (pos_ >= src_.size())
            return fail(open, "unterminated block comment");
          if (src_.substr(pos_, 2) == "/*") {
            ++depth;
            advance(2);
          } else if (src_.substr(pos_, 2) == "*/") {
            --depth;
            advance(2);
          } else {
            advance(1);
          }
        } while (depth > 0);
      } else {
        return {};
      }
    }
    return {};
  }

  // Reads one numeric literal into t, whose loc must already be set since errors point at it. p
  // runs ahead while pos_ stays put until the literal has passed the checks.
  Expected<void, Diagnostic> number(Token& t) {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    auto at = [&](std::size_t i) { return i < src_.size() ? src_[i] : '\0'; };
    bool is_float = false;
    if (at(p) == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X')) {
      p += 2;
      // 'f' counts as a hex digit, so "0x1f" is 31 with no suffix, while "0x1fu" is 31 with suffix
      // 'u'.
      const std::size_t digits = p;
      while (is_hex(at(p))) ++p;
      // Tested before the empty check so that "0x.8" is reported as an unsupported hexadecimal
      // float, not as missing digits.
      if (at(p) == '.' || at(p) == 'p' || at(p) == 'P')
        return fail(t.loc, "unsupported: hexadecimal float literals");
      if (p == digits) return fail(t.loc, "hexadecimal literal has no digits");
      t.kind = Tok::IntLit;
      if (auto v = parse_int(src_.substr(digits, p - digits), 16, t); !v)
        return v;
    } else {
      while (is_digit(at(p))) ++p;
      const std::size_t int_end = p;
      if (at(p) == '.') {
        is_float = true;
        ++p;
        while (is_digit(at(p))) ++p;
      }
      if (at(p) == 'e' || at(p) == 'E') {
        std::size_t q = p + 1;
        if (at(q) == '+' || at(q) == '-') ++q;
        if (!is_digit(at(q))) return fail(t.loc, "malformed float exponent");
        while (is_digit(at(q))) ++q;
        p = q;
        is_float = true;
      }
      if (at(p) == 'f' || at(p) == 'h') is_float = true;
      if (!is_float) {
        if (int_end - start > 1 && src_[start] == '0')
          return fail(t.loc, "leading zeros are not allowed in integers");
        t.kind = Tok::IntLit;
        if (auto v = parse_int(src_.substr(start, int_end - start), 10, t); !v)
          return v;
      } else {
        if (at(p) == 'h') return fail(t.loc, "unsupported: f16 literals");
        // int_end == p means neither a dot nor an exponent was seen, so "01f" is refused while
        // "01.0f" passes.
        if (at(p) == 'f' && int_end == p && int_end - start > 1 &&
            src_[start] == '0')
          return fail(t.loc, "leading zeros are not allowed in numbers");
        t.kind = Tok::FloatLit;
        double v = 0;
        auto [ptr, ec] = std::from_chars(src_.data() + start, src_.data() + p,
                                         v, std::chars_format::general);
        if (ec == std::errc::result_out_of_range) {
          // Underflow rounds to zero; overflow cannot be represented.
          bool tiny = false;
          // from_chars gives the same error for both directions, so the sign of the exponent
          // decides: "1e-400" becomes 0 and "1e400" is an error.
          for (std::size_t i = start; i < p; ++i) {
            if (src_[i] == 'e' || src_[i] == 'E') {
              tiny = at(i + 1) == '-';
              break;
            }
          }
          if (!tiny)
            return fail(t.loc,
                        "value cannot be represented as 'abstract-float'");
          v = 0;
        } else if (ec != std::errc() || ptr != src_.data() + p) {
          return fail(t.loc, "malformed float literal");
        }
        t.float_value = v;
      }
    }
    if (at(p) == 'i' || at(p) == 'u' || at(p) == 'f') {
      if (is_float && at(p) != 'f')
        return fail(t.loc, "integer suffix on a float literal");
      t.suffix = at(p);
      ++p;
    }
    // Without this, "12abc" would split silently into a literal and an identifier, and "1.2.3"
    // into two literals.
    if (is_ident_char(at(p)) || at(p) == '.')
      return fail(t.loc, "invalid suffix on numeric literal");
    if (t.kind == Tok::FloatLit && t.suffix == 'f' &&
        std::fabs(t.float_value) > FLT_MAX)
      return fail(t.loc, "value cannot be represented as 'f32'");
    // The minus sign is a separate token, so "2147483648i" is refused even when written after a
    // "-".
    if (t.kind == Tok::IntLit && t.suffix == 'i' && t.int_value > 0x7fffffffu)
      return fail(t.loc, "value cannot be represented as 'i32'");
    if (t.kind == Tok::IntLit && t.suffix == 'u' && t.int_value > 0xffffffffu)
      return fail(t.loc, "value cannot be represented as 'u32'");
    t.text = src_.substr(start, p - start);
    advance(p - start);
    return {};
  }

  // Keeps the result within the signed 64-bit range although v is unsigned: 9223372036854775807
  // passes, one more fails. ptr goes unchecked because number() passes at least one digit and only
  // digits valid for the base.
  Expected<void, Diagnostic> parse_int(std::string_view digits, int base,
                                       Token& t) {
    std::uint64_t v = 0;
    auto [ptr, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || v > static_cast<std::uint64_t>(
                                     std::numeric_limits<std::int64_t>::max()))
      return fail(t.loc, "value cannot be represented as 'abstract-int'");
    t.int_value = v;
    return {};
  }

  std::string_view src_;
  // Never exceeds src_.size(). advance() is the only writer of pos_ and loc_, so loc_ always
  // describes the byte at pos_.
  std::size_t pos_ = 0;
  SourceLoc loc_;
};

}  // namespace

std::string_view tok_name(Tok t) {
  switch (t) {
    case Tok::Ident:
      return "identifier";
    case Tok::IntLit:
      return "integer literal";
    case Tok::FloatLit:
      return "float literal";
    case Tok::Eof:
      return "end of source";
    default:
      for (const Punct& p : kPuncts)
        if (p.kind == t) return p.text;
      return "token";
  }
}

Expected<std::vector<Token>, Diagnostic> tokenize(std::string_view source) {
  // SourceLoc stores offsets in 32 bits, and the end marker's offset equals the source size, so
  // the size itself must fit.
  if (source.size() > std::numeric_limits<std::uint32_t>::max())
    return unexpected(Diagnostic{{}, "source is too large"});
  return Lexer(source).run();
}

}  // namespace core::media::wgsl
