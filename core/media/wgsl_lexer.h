// Tokenizer of the WGSL front end: turns shader text into tokens with their
// source positions, skipping blankspace and (nested) comments.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/media/wgsl_diagnostic.h"

namespace core::media::wgsl {

enum class Tok : std::uint8_t {
  Ident,
  IntLit,    // `suffix` is 0, 'i' or 'u'; value in `int_value`
  FloatLit,  // `suffix` is 0 or 'f'; value in `float_value`
  LParen,
  RParen,
  LBrace,
  RBrace,
  LBracket,
  RBracket,
  Lt,
  Gt,
  Le,
  Ge,
  EqEq,
  Ne,
  Assign,
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  Amp,
  AmpAmp,
  Pipe,
  PipePipe,
  Caret,
  Tilde,
  Bang,
  Shl,
  Shr,
  PlusEq,
  MinusEq,
  StarEq,
  SlashEq,
  PercentEq,
  AmpEq,
  PipeEq,
  CaretEq,
  ShlEq,
  ShrEq,
  PlusPlus,
  MinusMinus,
  Comma,
  Colon,
  Semicolon,
  Dot,
  Arrow,
  At,
  Eof,
};

struct Token {
  Tok kind = Tok::Eof;
  std::string_view text;  // points into the source
  SourceLoc loc;
  char suffix = 0;
  std::uint64_t int_value = 0;  // magnitude, at most 2^63 - 1
  double float_value = 0;
};

// Returns the spelling of a token kind for messages ("'{'", "identifier").
std::string_view tok_name(Tok t);

// Splits `source` into tokens ending with one Eof token. Fails on text that
// is not valid UTF-8, unterminated block comments, malformed or out-of-range
// numbers, characters outside the language, and (as unsupported) hexadecimal
// float and f16 literals.
[[nodiscard]] Expected<std::vector<Token>, Diagnostic> tokenize(
    std::string_view source);

}  // namespace core::media::wgsl
