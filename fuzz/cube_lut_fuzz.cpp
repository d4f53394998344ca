// Parses any text as a .cube table; a table that parses must be whole and
// finite, and every error must have its text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/utf8.h"
#include "core/media/cube_lut.h"

using namespace core::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lut = parse_cube_lut(text);
  if (!lut) {
    if (fmt_cube_lut_error(lut.error()).empty()) std::abort();
    if (!core::is_valid_utf8(fmt_cube_lut_error(lut.error()))) std::abort();
    return 0;
  }
  if (lut->size < LUT_MIN_SIZE || lut->size > LUT_MAX_SIZE) std::abort();
  if (lut->entries.size() != std::size_t{lut->size} * lut->size * lut->size) std::abort();
  for (const Rgb& rgb : lut->entries)
    for (float v : rgb)
      if (!std::isfinite(v)) std::abort();
  for (float v : lut->domain_min)
    if (!std::isfinite(v)) std::abort();
  for (float v : lut->domain_max)
    if (!std::isfinite(v)) std::abort();
  if (!core::is_valid_utf8(lut->title)) std::abort();
  return 0;
}
