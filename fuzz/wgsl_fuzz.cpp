// Runs any text through the WGSL front end. Every failure must carry a
// message at a real position of the input, and render against it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/media/wgsl_checker.h"
#include "core/media/wgsl_diagnostic.h"
#include "core/media/wgsl_parser.h"

using namespace core::media::wgsl;

namespace {

void check_diagnostic(const Diagnostic& d, std::string_view src) {
  if (d.message.empty()) std::abort();
  if (d.loc.offset > src.size()) std::abort();
  std::uint32_t line = 1, col = 1;
  for (std::size_t i = 0; i < d.loc.offset; ++i) {
    if (src[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  if (d.loc.line != line || d.loc.col != col) std::abort();
  const std::string text = render_diagnostic(d, src, "wgsl");
  if (!text.starts_with("wgsl:")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  auto module = parse_module(src);
  if (!module) {
    check_diagnostic(module.error(), src);
    return 0;
  }
  auto info = check_module(*module);
  if (!info) check_diagnostic(info.error(), src);
  return 0;
}
