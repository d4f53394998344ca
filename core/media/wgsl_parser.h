// Parser of the WGSL subset: tokens to a syntax tree (wgsl_ast.h).
// Grammar outside the subset (loops, switch, const, arrays, matrices,
// pointers, directives, ...) fails with an "unsupported: ..." diagnostic.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/common/expected.h"
#include "core/media/wgsl_ast.h"
#include "core/media/wgsl_diagnostic.h"

namespace core::media::wgsl {

// Deepest nesting of blocks, parentheses and template lists, and the highest
// expression tree, that the parser accepts; deeper input fails instead of
// exhausting the stack.
inline constexpr std::size_t MAX_NESTING = 64;
inline constexpr std::size_t MAX_EXPR_DEPTH = 256;

// Tokenizes and parses `source`. The first lexical or syntax error is
// returned as a diagnostic at its position.
[[nodiscard]] Expected<Module, Diagnostic> parse_module(
    std::string_view source);

}  // namespace core::media::wgsl
