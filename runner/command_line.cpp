/*
 * Copies argv into owned strings, checking each for valid UTF-8 on the way.
 */
#include "runner/command_line.h"

#include "core/common/utf8.h"

namespace runner {

std::vector<std::string> collect_command_line_arguments(
    int argc, const char* const* argv) {
  std::vector<std::string> out;
  // An argc of 0 or a null argv gives an empty list.
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    const char* a = argv[i];
    if (a == nullptr) break;
    std::string text(a);
    out.push_back(core::is_valid_utf8(text) ? std::move(text) : std::string());
  }
  return out;
}

}  // namespace runner
