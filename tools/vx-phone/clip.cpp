/*
 * Turns raw file bytes into media that can be sent frame by frame, with each stage working on a
 * whole buffer in memory. Video goes through two passes: the stream is first split into NAL units,
 * piece by piece when it is long, and those units are then grouped into pictures. Audio is found
 * by walking the chunk list, and the format must be accepted before samples are returned. The
 * functions share no state, and the file and audio steps report failure as a text in the result.
 */
#include "tools/vx-phone/clip.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "core/media/nal_units.h"

namespace vx_phone {

namespace {

constexpr std::uint8_t START_CODE[] = {0, 0, 0, 1};

// Reads without a bounds check, so the caller makes sure that four bytes exist at `at`. The bytes
// 80 BB 00 00 give 0xBB80, which is 48000.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
         std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
bool tag_is(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

}  // namespace

std::vector<AccessUnit> split_access_units(std::span<const std::uint8_t> stream) {
  std::vector<AccessUnit> units;
  AccessUnit current;
  bool has_slice = false;
  std::vector<core::media::NalUnit> nals;
  // The NAL splitter refuses inputs above its limit; a long clip is cut into
  // pieces at start codes first.
  std::size_t pos = 0;
  while (pos < stream.size()) {
    std::size_t end = stream.size();
    if (end - pos > core::media::MAX_SPLIT_INPUT) {
      end = pos + core::media::MAX_SPLIT_INPUT;
      // Three bytes before the end is the last place where a whole 00 00 01 still fits in this
      // piece; the search goes backwards from there to keep the piece as long as possible.
      std::size_t cut = end - 3;
      while (cut > pos + 3 &&
             !(stream[cut] == 0 && stream[cut + 1] == 0 && stream[cut + 2] == 1))
        --cut;
      if (cut <= pos + 3) break;  // one unit larger than any frame: stop
      // In a four-byte start code the extra zero moves to the next piece with the rest of the
      // code.
      if (stream[cut - 1] == 0) --cut;
      end = cut;
    }
    auto part = core::media::split_nal_units(stream.subspan(pos, end - pos),
                                             core::wire::CodecId::H264);
    nals.insert(nals.end(), part.begin(), part.end());
    pos = end;
  }
  for (const auto& nal : nals) {
    const bool slice = nal.type == 1 || nal.type == 5;
    // first_mb_in_slice follows the NAL header byte as an Exp-Golomb code, in which a leading 1
    // bit means zero: 0x88 starts a picture, 0x40 (bits 010, value 1) continues one.
    const bool first_mb_zero = nal.bytes.size() > 1 && (nal.bytes[1] & 0x80);
    // Without a slice in `current` nothing is closed, so parameter sets stay with the picture
    // after them.
    if (has_slice && (!slice || first_mb_zero)) {
      units.push_back(std::move(current));
      current = {};
      has_slice = false;
    }
    current.bytes.insert(current.bytes.end(), std::begin(START_CODE),
                         std::end(START_CODE));
    current.bytes.insert(current.bytes.end(), nal.bytes.begin(), nal.bytes.end());
    current.keyframe = current.keyframe || nal.type == 5;
    has_slice = has_slice || slice;
  }
  if (!current.bytes.empty()) units.push_back(std::move(current));
  return units;
}

core::Expected<std::vector<std::uint8_t>, std::string> parse_wav(
    std::span<const std::uint8_t> file) {
  if (file.size() < 12 || !tag_is(file, 0, "RIFF") || !tag_is(file, 8, "WAVE"))
    return core::unexpected(std::string("not a RIFF/WAVE file"));
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::uint32_t size = le32(file, at + 4);
    const std::size_t body = at + 8;
    // The loop condition keeps `body` within the file, so this subtraction cannot wrap, whereas
    // adding `size` to `body` could where size_t is 32 bits.
    if (size > file.size() - body)
      return core::unexpected(std::string("WAV chunk runs past the end of the file"));
    if (tag_is(file, at, "fmt ")) {
      // The fields read below end at byte 16 of the chunk, with the bit depth in its last two
      // bytes.
      if (size < 16) return core::unexpected(std::string("WAV format chunk too short"));
      const std::uint16_t format = le16(file, body);
      const std::uint16_t channels = le16(file, body + 2);
      const std::uint32_t rate = le32(file, body + 4);
      const std::uint16_t bits = le16(file, body + 14);
      // 0xFFFE is the extensible form; its sub-format is PCM for plain files.
      if (format != 1 && format != 0xFFFE)
        return core::unexpected(std::string("WAV is not PCM"));
      if (channels != 1 || rate != 48000 || bits != 16)
        return core::unexpected(
            "WAV must be 48000 Hz mono 16-bit (got " + std::to_string(rate) +
            " Hz, " + std::to_string(channels) + " channels, " +
            std::to_string(bits) + " bits)");
      have_format = true;
    } else if (tag_is(file, at, "data")) {
      if (!have_format)
        return core::unexpected(std::string("WAV data before its format chunk"));
      // An odd size is rounded down so that no half sample is returned: 5 bytes give 4.
      return std::vector<std::uint8_t>(file.begin() + body,
                                       file.begin() + body + (size & ~1u));
    }
    // Chunks are padded to even sizes.
    at = body + size + (size & 1u);
  }
  return core::unexpected(std::string(have_format ? "WAV has no data chunk"
                                                  : "WAV has no format chunk"));
}

core::Expected<std::vector<std::uint8_t>, std::string> read_file(
    const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::unexpected("cannot open " + path);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return core::unexpected("cannot read " + path);
  return bytes;
}

}  // namespace vx_phone
