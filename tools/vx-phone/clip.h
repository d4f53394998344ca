// The media files vx-phone streams: an Annex-B H.264 file cut into access
// units, and 48 kHz mono 16-bit PCM from a WAV file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/expected.h"

namespace vx_phone {

struct AccessUnit {
  std::vector<std::uint8_t> bytes;  // Annex-B, 4-byte start codes
  bool keyframe = false;            // holds an IDR slice
};

// Cuts an Annex-B H.264 stream into access units: a parameter set, SEI or
// delimiter after a slice, or a slice that starts at macroblock 0 after a
// slice, opens the next unit. Bytes before the first start code are dropped.
std::vector<AccessUnit> split_access_units(std::span<const std::uint8_t> stream);

// Returns the PCM16 samples (little-endian bytes) of a WAV file's data chunk.
// Fails unless the file is RIFF/WAVE with a PCM format chunk of one channel,
// 48000 Hz and 16 bits, and a data chunk that lies inside the file.
core::Expected<std::vector<std::uint8_t>, std::string> parse_wav(
    std::span<const std::uint8_t> file);

// Returns the whole file, or the reason it could not be read.
core::Expected<std::vector<std::uint8_t>, std::string> read_file(
    const std::string& path);

}  // namespace vx_phone
