// Annex-B NAL unit splitting and classification, and the per-connection cache
// of the latest parameter sets (VPS, SPS, PPS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/wire/media_header.h"

namespace core::media {

// Larger access units are not split at all.
inline constexpr std::size_t MAX_SPLIT_INPUT = 2'097'152;

// H.264 and HEVC unit types the toolkit looks at.
inline constexpr std::uint8_t H264_NAL_SPS = 7;
inline constexpr std::uint8_t H264_NAL_PPS = 8;
inline constexpr std::uint8_t HEVC_NAL_VPS = 32;
inline constexpr std::uint8_t HEVC_NAL_SPS = 33;
inline constexpr std::uint8_t HEVC_NAL_PPS = 34;

// One NAL unit: its bytes from the NAL header up to the next start code (or
// the end of the input), borrowed from the buffer that was split.
struct NalUnit {
  std::span<const std::uint8_t> bytes;  // never empty
  std::uint8_t type = 0;
};

// Returns the unit type of a unit whose first byte is `first_byte`: the low 5
// bits for H.264, bits 1-6 for HEVC, the whole byte for the other codecs.
std::uint8_t nal_unit_type(std::uint8_t first_byte, wire::CodecId codec);

// Cuts `access_unit` at its 3- and 4-byte start codes. Bytes before the first
// start code and empty units are dropped; zeros before a 4-byte start code
// beyond the first stay at the end of the previous unit. An empty input or
// one over MAX_SPLIT_INPUT yields no units. The units borrow `access_unit`.
std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> access_unit,
                                     wire::CodecId codec);

// The latest parameter sets of one phone's video stream, each the whole unit
// without its start code. Owned by that connection's media receiver; not
// thread-safe. H.264 and HEVC share `sps` and `pps`.
struct ParameterSetCache {
  std::optional<std::vector<std::uint8_t>> vps;
  std::optional<std::vector<std::uint8_t>> sps;
  std::optional<std::vector<std::uint8_t>> pps;

  // Stores copies of the parameter sets found in `access_unit`; a later unit of
  // the same kind wins. Sets are only ever replaced, never removed. Codecs
  // other than H.264 and HEVC store nothing. True when `access_unit` itself
  // carries every set its codec needs.
  bool update(std::span<const std::uint8_t> access_unit, wire::CodecId codec);

  // Returns the cached VPS, SPS and PPS (those present, in that order), each
  // behind 00 00 00 01, followed by `access_unit` unchanged.
  std::vector<std::uint8_t> prepend(
      std::span<const std::uint8_t> access_unit) const;

  bool operator==(const ParameterSetCache&) const = default;
};

}  // namespace core::media
