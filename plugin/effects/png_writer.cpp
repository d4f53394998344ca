/*
 * Builds a PNG in memory from packed RGB rows. EncodePngRgb writes the signature, then has
 * put_chunk append the header, the pixel data and the end marker in that order. Each row gets a
 * filter byte in front, and stored_zlib wraps the result in a zlib stream without compressing it.
 */
#include "plugin/effects/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace plugin::effects {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and the data but not the
  // length.
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  const auto crc =
      crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// A zlib stream of stored blocks holding `raw`.
std::vector<std::uint8_t> stored_zlib(const std::vector<std::uint8_t>& raw) {
  // A stored block's length field has 16 bits, so 65536 raw bytes become blocks of 65535 and 1.
  constexpr std::size_t MAX_BLOCK = 65535;
  std::vector<std::uint8_t> z = {0x78, 0x01};
  std::size_t pos = 0;
  // Runs once even for empty input, since a deflate stream needs a final block.
  do {
    const std::size_t n = std::min(MAX_BLOCK, raw.size() - pos);
    const bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    // Length, then its complement as a check, both low byte first, unlike the big-endian checksum
    // at the end.
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + pos, raw.begin() + pos + n);
    pos += n;
  } while (pos < raw.size());
  put_u32(z, static_cast<std::uint32_t>(
                 adler32(1, raw.data(), static_cast<uInt>(raw.size()))));
  return z;
}

}  // namespace

std::vector<std::uint8_t> EncodePngRgb(const std::uint8_t* rgb,
                                       std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  put_chunk(out, "IHDR", header);

  std::vector<std::uint8_t> raw;
  const std::size_t row_bytes = std::size_t(width) * 3;
  raw.reserve((row_bytes + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), rgb + y * row_bytes, rgb + (y + 1) * row_bytes);
  }
  put_chunk(out, "IDAT", stored_zlib(raw));
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace plugin::effects
