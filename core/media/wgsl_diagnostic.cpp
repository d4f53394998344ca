/*
 * Formats a diagnostic as a header plus the source line it points into, found by scanning outward
 * from the byte offset; the line number serves only the header.
 */
#include "core/media/wgsl_diagnostic.h"

#include <fmt/format.h>

#include <algorithm>

namespace core::media::wgsl {

std::string render_diagnostic(const Diagnostic& d, std::string_view source,
                              std::string_view label) {
  std::string out =
      fmt::format("{}:{}:{}: {}", label, d.loc.line, d.loc.col, d.message);
  // An error at the end of input has an offset equal to source.size(); the clamp keeps any offset
  // inside the range that substr accepts.
  std::size_t start = std::min<std::size_t>(d.loc.offset, source.size());
  while (start > 0 && source[start - 1] != '\n') --start;
  std::size_t end = source.find('\n', start);
  if (end == std::string_view::npos) end = source.size();
  std::string_view text = source.substr(start, end - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  out += "\n";
  out += text;
  out += "\n";
  // Tabs are kept so the caret lines up in a terminal.
  const std::size_t caret = std::min<std::size_t>(d.loc.col - 1, text.size());
  for (std::size_t i = 0; i < caret; ++i) out += text[i] == '\t' ? '\t' : ' ';
  out += "^";
  return out;
}

}  // namespace core::media::wgsl
