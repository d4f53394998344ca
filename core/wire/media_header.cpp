/*
 * Converts between the 16 header bytes of a media datagram and MediaPacketHeader, and maps codec
 * ids to and from their byte value and their table index. Parsing and writing apply the same
 * shard-geometry check, so a header that parses can be written back to the same 16 bytes. No state
 * is kept between calls.
 */
#include "core/wire/media_header.h"

namespace core::wire {
namespace {

// The position in this table is the index used in control messages, so reordering entries changes
// that wire form. Pcm16, for example, is byte 17 but index 4.
constexpr CodecId kCodecsByIndex[] = {CodecId::H264, CodecId::Hevc,
                                      CodecId::Reserved3, CodecId::Reserved16,
                                      CodecId::Pcm16};

// `frag_idx` counts within its own group: with data 3 and parity 2, index 2 is valid for a data
// shard but not for a parity shard.
bool geometry_ok(std::uint8_t frag_idx, std::uint8_t data, std::uint8_t parity,
                 bool is_fec) {
  if (data == 0) return false;
  if (is_fec && parity == 0) return false;
  // 200 + 55 passes, 200 + 56 is refused.
  if (unsigned{data} + unsigned{parity} >= 256) return false;
  return frag_idx < (is_fec ? parity : data);
}

// Needs at least 4 bytes in `b`. Widening to unsigned before the shift keeps a first byte of 0x80
// or more out of an int's sign bit.
std::uint32_t read_be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
         (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

void write_be32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::optional<CodecId> codec_from_byte(std::uint8_t byte) {
  for (CodecId c : kCodecsByIndex)
    if (codec_byte(c) == byte) return c;
  return std::nullopt;
}

std::uint8_t codec_index(CodecId c) {
  for (std::uint8_t i = 0; i < std::size(kCodecsByIndex); ++i)
    if (kCodecsByIndex[i] == c) return i;
  return 0;  // unreachable for a valid enumerator
}

std::optional<CodecId> codec_from_index(std::uint64_t index) {
  // Compared at full 64-bit width, so a huge index cannot wrap onto a valid entry.
  if (index >= std::size(kCodecsByIndex)) return std::nullopt;
  return kCodecsByIndex[index];
}

Expected<ParsedMedia, WireError> parse_media_header(
    std::span<const std::uint8_t> datagram) {
  // Must come first: the fixed offsets read below and the size subtractions rely on at least 16
  // bytes.
  if (datagram.size() < MEDIA_HEADER_LEN)
    return unexpected(
        WireError::buffer_too_short(MEDIA_HEADER_LEN, datagram.size()));
  if (datagram.size() > MEDIA_HEADER_LEN + MAX_SHARD_PAYLOAD)
    return unexpected(WireError::payload_too_large(
        datagram.size() - MEDIA_HEADER_LEN, MAX_SHARD_PAYLOAD));
  // Tested before the version, so a datagram with both wrong reports UnknownCodec.
  const std::uint8_t codec = datagram[7];
  if (!codec_from_byte(codec)) return unexpected(WireError::unknown_codec(codec));
  const std::uint8_t b0 = datagram[0];
  const std::uint8_t version = b0 >> 6;
  if (version != MEDIA_PROTOCOL_VERSION)
    return unexpected(WireError::unsupported_version(version));

  MediaPacketHeader h;
  h.version = version;
  h.is_audio = (b0 & 0x20) != 0;
  h.is_fec = (b0 & 0x10) != 0;
  h.flags = b0 & 0x0F;
  h.stream_id = datagram[1];
  h.frame_seq =
      static_cast<std::uint16_t>((std::uint16_t{datagram[2]} << 8) | datagram[3]);
  h.frag_idx = datagram[4];
  h.data = datagram[5];
  h.parity = datagram[6];
  h.codec = codec;
  if (!geometry_ok(h.frag_idx, h.data, h.parity, h.is_fec))
    return unexpected(WireError::invalid_shard_geometry(h.frag_idx, h.data,
                                                        h.parity, h.is_fec));
  // Low word first, each word big-endian.
  const std::uint64_t low = read_be32(datagram.subspan(8, 4));
  const std::uint64_t high = read_be32(datagram.subspan(12, 4));
  h.timestamp_us = (high << 32) | low;
  // The payload points into the caller's buffer and must not outlive it.
  return ParsedMedia{h, datagram.subspan(MEDIA_HEADER_LEN)};
}

Expected<std::array<std::uint8_t, MEDIA_HEADER_LEN>, WireError>
write_media_header(const MediaPacketHeader& h) {
  if (h.version != MEDIA_PROTOCOL_VERSION)
    return unexpected(WireError::unsupported_version(h.version));
  if (!geometry_ok(h.frag_idx, h.data, h.parity, h.is_fec))
    return unexpected(WireError::invalid_shard_geometry(h.frag_idx, h.data,
                                                        h.parity, h.is_fec));
  std::array<std::uint8_t, MEDIA_HEADER_LEN> out{};
  // 0x40 is version 1 in the top two bits, so this literal has to change together with
  // MEDIA_PROTOCOL_VERSION.
  out[0] = static_cast<std::uint8_t>(0x40 | (h.is_audio ? 0x20 : 0) |
                                     (h.is_fec ? 0x10 : 0) | (h.flags & 0x0F));
  out[1] = h.stream_id;
  out[2] = static_cast<std::uint8_t>(h.frame_seq >> 8);
  out[3] = static_cast<std::uint8_t>(h.frame_seq);
  out[4] = h.frag_idx;
  out[5] = h.data;
  out[6] = h.parity;
  out[7] = h.codec;
  write_be32(&out[8], static_cast<std::uint32_t>(h.timestamp_us));
  write_be32(&out[12], static_cast<std::uint32_t>(h.timestamp_us >> 32));
  return out;
}

}  // namespace core::wire
