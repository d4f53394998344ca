// Source positions and diagnostics of the WGSL front end, and their rendering
// against the source text ("wgsl:LINE:COL: message").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::media::wgsl {

// A position in the source: 1-based line and column (columns count bytes),
// and the 0-based byte offset.
struct SourceLoc {
  std::uint32_t line = 1;
  std::uint32_t col = 1;
  std::uint32_t offset = 0;
  bool operator==(const SourceLoc&) const = default;
};

// One error found in the source. The front end stops at the first one.
struct Diagnostic {
  SourceLoc loc;
  std::string message;
  bool operator==(const Diagnostic&) const = default;
};

// Returns "LABEL:LINE:COL: MESSAGE", then the source line of `d` and a caret
// under its column, each on its own line.
std::string render_diagnostic(const Diagnostic& d, std::string_view source,
                              std::string_view label = "wgsl");

}  // namespace core::media::wgsl
