// Sending half of the media path: cuts one encoded frame into media
// datagrams, with optional Reed-Solomon parity shards.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/expected.h"
#include "core/wire/transport_error.h"

namespace core::wire {

// One media datagram: the 16 header bytes followed by one shard, in a single
// buffer. Shared and immutable so the send path can queue it without copying.
using Datagram = std::shared_ptr<const std::vector<std::uint8_t>>;

// Returns the number of parity shards for a frame of `data` data shards:
// ceil(`fec_ratio` x `data`) computed in single precision, at least 1 and at
// most 255 - `data`. Returns 0 when `data` is 0, when `fec_ratio` is not above
// 0 (NaN included) and when `data` is 255, which leaves no room for parity.
// An infinite ratio gives 255 - `data`.
[[nodiscard]] std::uint8_t fec_parity_count(std::uint8_t data, float fec_ratio);

// Cuts `frame` into datagrams: the data shards in index order, then the parity
// shards. Only bits 0-2 of `flags` are sent; bit 3 marks the last datagram.
// When `fec_ratio` is above 0 the shards are cut from the frame behind its
// 4-byte big-endian length, padded to equal length, and carry at least one
// parity shard. Pure function; allocates one buffer per datagram.
//
// Fails with:
// - Protocol(BufferTooShort{1, 0}) for an empty frame;
// - FrameTooLarge(frame length) when the bytes to cut need more than 255
//   shards, or, with `fec_ratio` above 0, when the frame is 2^32 bytes or
//   longer or its prefixed bytes need all 255 shards (no room for parity);
// - Fec when the erasure code refuses the geometry or the shards;
// - Protocol when a header cannot be written.
[[nodiscard]] Expected<std::vector<Datagram>, TransportError> fragment_frame(
    bool is_audio, std::uint8_t stream_id, std::uint16_t frame_seq,
    std::uint8_t codec, std::uint8_t flags, std::uint64_t timestamp_us,
    std::span<const std::uint8_t> frame, float fec_ratio);

}  // namespace core::wire
