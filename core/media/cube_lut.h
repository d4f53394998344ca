// Parser of three-dimensional colour look-up tables in the .cube text format.
// Pure functions: no I/O, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"

namespace core::media {

// Longer texts are refused before they are read.
inline constexpr std::size_t LUT_MAX_BYTES = 8'388'608;
// Entry limit while no LUT_3D_SIZE line has been seen (65^3).
inline constexpr std::size_t LUT_ENTRY_LIMIT_BEFORE_SIZE = 274'625;
inline constexpr std::uint32_t LUT_MIN_SIZE = 2;
inline constexpr std::uint32_t LUT_MAX_SIZE = 65;
inline constexpr std::size_t LUT_TITLE_MAX_CHARS = 64;

using Rgb = std::array<float, 3>;

struct CubeLut {
  std::string title = "Untitled LUT";  // at most 64 characters
  std::vector<Rgb> entries;            // file order, size^3 of them
  std::uint32_t size = 0;              // 2..65
  Rgb domain_min{0, 0, 0};             // stored, not applied
  Rgb domain_max{1, 1, 1};

  bool operator==(const CubeLut&) const = default;
};

// The first problem found in a .cube text. Line numbers count from 1 and
// include blank and comment lines.
struct CubeLutError {
  enum class Kind {
    TooLarge,         // bytes
    MissingSize,      //
    UnsupportedSize,  // size
    InvalidEntry,     // line, message
    NonFinite,        // line
    CountMismatch,    // expected, found
  };
  Kind kind = Kind::MissingSize;
  std::uint64_t bytes = 0;
  std::uint64_t size = 0;
  std::uint64_t line = 0;
  std::uint64_t expected = 0;
  std::uint64_t found = 0;
  std::string message;

  static CubeLutError too_large(std::uint64_t bytes);
  static CubeLutError missing_size();
  static CubeLutError unsupported_size(std::uint64_t size);
  static CubeLutError invalid_entry(std::uint64_t line, std::string message);
  static CubeLutError non_finite(std::uint64_t line);
  static CubeLutError count_mismatch(std::uint64_t expected, std::uint64_t found);

  bool operator==(const CubeLutError&) const = default;
};

// Returns the fixed display text of `e`, e.g. "missing LUT_3D_SIZE header".
std::string fmt_cube_lut_error(const CubeLutError& e);

// Parses a whole .cube text; the first error ends the parse. Fails with every
// kind of CubeLutError (see the texts in fmt_cube_lut_error).
[[nodiscard]] Expected<CubeLut, CubeLutError> parse_cube_lut(std::string_view text);

// Parses three white-space separated numbers from one line (or the rest of a
// DOMAIN_MIN / DOMAIN_MAX line). Each is rounded straight from its decimal text
// to the nearest f32. Fails with InvalidEntry or, for inf, nan and numbers too
// large for f32, NonFinite, both carrying `line`.
[[nodiscard]] Expected<Rgb, CubeLutError> parse_rgb_triple(std::string_view text,
                                                           std::uint64_t line);

}  // namespace core::media
