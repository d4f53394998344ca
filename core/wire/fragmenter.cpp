#include "core/wire/fragmenter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "core/fec/fec_codec.h"
#include "core/wire/media_header.h"

namespace core::wire {
namespace {

constexpr std::size_t LENGTH_PREFIX_LEN = 4;
constexpr std::size_t MAX_SHARDS = 255;
constexpr std::size_t SHARD_LEN = MAX_SHARD_PAYLOAD;

// The bytes to cut: the optional length prefix followed by the frame, read in
// place so the frame is copied only once, straight into its datagrams.
struct ShardSource {
  std::array<std::uint8_t, LENGTH_PREFIX_LEN> prefix{};
  std::size_t prefix_len = 0;
  std::span<const std::uint8_t> frame;

  std::size_t size() const { return prefix_len + frame.size(); }

  // Appends bytes [begin, end) of prefix ++ frame to `out`.
  void append(std::vector<std::uint8_t>& out, std::size_t begin,
              std::size_t end) const {
    for (; begin < end && begin < prefix_len; ++begin)
      out.push_back(prefix[begin]);
    if (begin < end)
      out.insert(out.end(), frame.begin() + (begin - prefix_len),
                 frame.begin() + (end - prefix_len));
  }
};

// Returns the erasure code for (`data`, `parity`). Consecutive frames mostly
// share their geometry, and building the code costs more than cutting a
// frame, so each thread keeps the last one.
Expected<fec::FecCodec, fec::FecError> codec_for(std::size_t data,
                                                 std::size_t parity) {
  thread_local std::optional<fec::FecCodec> last;
  if (!last || last->data_shards() != data || last->parity_shards() != parity) {
    last.reset();
    auto created = fec::FecCodec::create(data, parity);
    if (!created) return unexpected(created.error());
    last = std::move(*created);
  }
  return *last;
}

}  // namespace

std::uint8_t fec_parity_count(std::uint8_t data, float fec_ratio) {
  // Written so that NaN fails the test too.
  if (data == 0 || !(fec_ratio > 0.0f)) return 0;
  const unsigned room = static_cast<unsigned>(MAX_SHARDS) - data;
  if (room == 0) return 0;
  // Single precision on purpose: the sender and receiver of a ratio agree on
  // f32 arithmetic (0.1f x 10 is exactly 1, where doubles would round up).
  const float wanted = std::ceil(fec_ratio * static_cast<float>(data));
  // Clamp before converting: an infinite or huge product must not reach the
  // float-to-integer cast.
  if (!(wanted < static_cast<float>(room)))
    return static_cast<std::uint8_t>(room);
  if (wanted < 1.0f) return 1;
  return static_cast<std::uint8_t>(wanted);
}

Expected<std::vector<Datagram>, TransportError> fragment_frame(
    bool is_audio, std::uint8_t stream_id, std::uint16_t frame_seq,
    std::uint8_t codec, std::uint8_t flags, std::uint64_t timestamp_us,
    std::span<const std::uint8_t> frame, float fec_ratio) {
  if (frame.empty())
    return unexpected(
        TransportError::protocol(WireError::buffer_too_short(1, 0)));

  const bool with_parity = fec_ratio > 0.0f;
  ShardSource source;
  source.frame = frame;
  if (with_parity) {
    if (frame.size() > 0xFFFF'FFFFu)
      return unexpected(TransportError::frame_too_large(frame.size()));
    const auto len = static_cast<std::uint32_t>(frame.size());
    source.prefix = {static_cast<std::uint8_t>(len >> 24),
                     static_cast<std::uint8_t>(len >> 16),
                     static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(len)};
    source.prefix_len = LENGTH_PREFIX_LEN;
  }

  const std::size_t total = source.size();
  const std::size_t pieces = (total + SHARD_LEN - 1) / SHARD_LEN;
  // With parity, 255 pieces leave no room for a parity shard, and without
  // one the receiver would keep the length prefix as frame bytes.
  if (pieces > MAX_SHARDS || (with_parity && pieces == MAX_SHARDS))
    return unexpected(TransportError::frame_too_large(frame.size()));

  const auto data = static_cast<std::uint8_t>(pieces);
  const std::uint8_t parity =
      with_parity ? fec_parity_count(data, fec_ratio) : 0;
  // Every shard of a frame with parity is as long as the first piece.
  const std::size_t padded_len = std::min(total, SHARD_LEN);

  MediaPacketHeader header{};
  header.version = 1;
  header.is_audio = is_audio;
  header.stream_id = stream_id;
  header.frame_seq = frame_seq;
  header.data = data;
  header.parity = parity;
  header.codec = codec;
  header.timestamp_us = timestamp_us;
  const std::uint8_t frame_flags = flags & 0x07;

  // Each datagram buffer is allocated once, header first, shard behind it.
  auto start_datagram = [&](std::size_t shard_len)
      -> Expected<std::vector<std::uint8_t>, TransportError> {
    auto bytes = write_media_header(header);
    if (!bytes) return unexpected(TransportError::protocol(bytes.error()));
    std::vector<std::uint8_t> out;
    out.reserve(MEDIA_HEADER_LEN + shard_len);
    out.insert(out.end(), bytes->begin(), bytes->end());
    return out;
  };

  std::vector<std::vector<std::uint8_t>> buffers;
  buffers.reserve(std::size_t{data} + parity);
  for (std::size_t i = 0; i < data; ++i) {
    header.is_fec = false;
    header.frag_idx = static_cast<std::uint8_t>(i);
    header.flags =
        frame_flags |
        (i + 1 == data && parity == 0 ? MEDIA_FLAG_LAST_DATAGRAM : 0);
    const std::size_t begin = i * SHARD_LEN;
    const std::size_t end = std::min(total, begin + SHARD_LEN);
    auto out = start_datagram(parity > 0 ? padded_len : end - begin);
    if (!out) return unexpected(std::move(out.error()));
    source.append(*out, begin, end);
    if (parity > 0) out->resize(MEDIA_HEADER_LEN + padded_len);  // zero pad
    buffers.push_back(std::move(*out));
  }

  if (parity > 0) {
    auto codec_or = codec_for(data, parity);
    if (!codec_or) return unexpected(TransportError::fec(codec_or.error()));
    for (std::size_t j = 0; j < parity; ++j) {
      header.is_fec = true;
      header.frag_idx = static_cast<std::uint8_t>(j);
      header.flags =
          frame_flags | (j + 1 == parity ? MEDIA_FLAG_LAST_DATAGRAM : 0);
      auto out = start_datagram(padded_len);
      if (!out) return unexpected(std::move(out.error()));
      out->resize(MEDIA_HEADER_LEN + padded_len);
      buffers.push_back(std::move(*out));
    }
    // The parity is computed straight into its datagrams.
    std::vector<std::span<const std::uint8_t>> data_shards;
    std::vector<std::span<std::uint8_t>> parity_shards;
    data_shards.reserve(data);
    parity_shards.reserve(parity);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      std::span<std::uint8_t> shard(buffers[i].data() + MEDIA_HEADER_LEN,
                                    padded_len);
      if (i < data)
        data_shards.push_back(shard);
      else
        parity_shards.push_back(shard);
    }
    auto encoded = codec_or->encode(data_shards, parity_shards);
    if (!encoded) return unexpected(TransportError::fec(encoded.error()));
  }

  std::vector<Datagram> datagrams;
  datagrams.reserve(buffers.size());
  for (auto& b : buffers)
    datagrams.push_back(
        std::make_shared<const std::vector<std::uint8_t>>(std::move(b)));
  return datagrams;
}

}  // namespace core::wire
