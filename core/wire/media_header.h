// The 16-byte header in front of every media datagram, and the codec ids that
// travel in it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/common/expected.h"
#include "core/wire/wire_error.h"

namespace core::wire {

inline constexpr std::size_t MEDIA_HEADER_LEN = 16;
// Largest shard payload after the header; a datagram is 16..1136 bytes.
inline constexpr std::size_t MAX_SHARD_PAYLOAD = 1120;
inline constexpr std::uint8_t MEDIA_PROTOCOL_VERSION = 1;

// The codec of a media stream; the enumerator values are the byte values used
// in media headers and at the frame entry points. Inside control messages a
// codec travels as its variant index instead (codec_index / codec_from_index).
enum class CodecId : std::uint8_t {
  H264 = 1,
  Hevc = 2,
  Reserved3 = 3,
  Reserved16 = 16,
  Pcm16 = 17,
};

// Returns the codec with byte value `byte`, or nullopt for any other byte.
std::optional<CodecId> codec_from_byte(std::uint8_t byte);
constexpr std::uint8_t codec_byte(CodecId c) {
  return static_cast<std::uint8_t>(c);
}
// Variant index 0..4 (control-message wire form).
std::uint8_t codec_index(CodecId c);
// Returns the codec of variant index `index`, or nullopt above 4.
std::optional<CodecId> codec_from_index(std::uint64_t index);

// Bits of MediaPacketHeader::flags.
inline constexpr std::uint8_t MEDIA_FLAG_KEYFRAME = 0x01;
inline constexpr std::uint8_t MEDIA_FLAG_LAST_DATAGRAM = 0x08;

struct MediaPacketHeader {
  std::uint8_t version = MEDIA_PROTOCOL_VERSION;  // always 1 on the wire
  bool is_audio = false;
  bool is_fec = false;     // parity shard
  std::uint8_t flags = 0;  // low 4 bits: frame flags (bit 0 key frame), bit 3 last datagram
  std::uint8_t stream_id = 0;  // 0 video, 1 audio
  std::uint16_t frame_seq = 0;
  std::uint8_t frag_idx = 0;  // among data shards, or among parity shards
  std::uint8_t data = 0;      // data shards of the frame, 1..255
  std::uint8_t parity = 0;    // parity shards, data + parity <= 255
  std::uint8_t codec = 0;     // CodecId byte value
  std::uint64_t timestamp_us = 0;  // capture time, microseconds since the epoch

  bool operator==(const MediaPacketHeader&) const = default;
};

struct ParsedMedia {
  MediaPacketHeader header;
  std::span<const std::uint8_t> payload;  // borrowed: the bytes after the header
};

// Parses one datagram without copying. Fails, first check first, with
// BufferTooShort (under 16 bytes), PayloadTooLarge (payload over 1120),
// UnknownCodec, UnsupportedVersion or InvalidShardGeometry.
[[nodiscard]] Expected<ParsedMedia, WireError> parse_media_header(
    std::span<const std::uint8_t> datagram);

// Returns the 16 header bytes. Fails with UnsupportedVersion (version not 1)
// or InvalidShardGeometry; the codec is not checked. Only the low 4 bits of
// `flags` are kept.
[[nodiscard]] Expected<std::array<std::uint8_t, MEDIA_HEADER_LEN>, WireError>
write_media_header(const MediaPacketHeader& header);

}  // namespace core::wire
