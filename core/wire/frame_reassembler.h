// Receiving half of the media path: collects the datagrams of each frame,
// rebuilds lost data shards from parity, and hands out whole frames in
// frame order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/wire/transport_error.h"

namespace core::wire {

// At most this many incomplete frames are held; a datagram of a third frame
// gives up the oldest of them.
inline constexpr std::size_t MAX_PENDING_FRAMES = 2;

// At most this many numbers of one run of skipped frames are listed lost when
// the frame after the run is delivered: the ones nearest that frame. Longer
// runs than this do not come from a sender that numbers its frames one by
// one over a live connection (about two seconds of video at 30 frames per
// second), and listing them all would let one datagram cost work, and add
// losses, in proportion to the jump.
inline constexpr std::size_t MAX_LOST_PER_GAP = 64;

// The shards of one frame received so far. The data shards are kept where
// they belong in the frame handed out, so each payload is copied once: data
// shard i starts at i * MAX_SHARD_PAYLOAD of the joined data shards, which
// is where a sender that fills every shard but the last puts it. When the
// frame carries parity the joined bytes start with the 4-byte length
// prefix, which is kept apart in `head`, and `bytes` holds what follows it.
struct PendingFrame {
  static constexpr std::uint16_t EMPTY_SLOT = 0xFFFF;

  // Payload length of each of the data + parity slots (slot i < data is
  // data shard i, slot data + j is parity shard j), EMPTY_SLOT for a shard
  // not received.
  std::vector<std::uint16_t> shard_len;
  // The data shards at their places, minus `head`; gaps of missing shards
  // are zero until they arrive or are rebuilt.
  std::vector<std::uint8_t> bytes;
  // The first bytes of data shard 0 when the frame carries parity.
  std::array<std::uint8_t, 4> head{};
  // Parity shard j at j * MAX_SHARD_PAYLOAD.
  std::vector<std::uint8_t> parity_bytes;
  // Taken from the datagram that created the entry.
  std::uint64_t timestamp_us = 0;
  std::uint8_t data = 0;
  std::uint8_t parity = 0;
  bool is_audio = false;
  bool keyframe = false;  // bit 0 of the sender's flags
  std::uint8_t codec = 0;
  std::size_t received = 0;       // shards stored, data and parity
  std::size_t data_received = 0;  // data shards stored

  bool has_shard(std::size_t slot) const {
    return shard_len[slot] != EMPTY_SLOT;
  }
};

// One frame handed out by the reassembler.
struct ReassembledFrame {
  std::vector<std::uint8_t> data;  // the frame bytes, without padding
  std::uint64_t timestamp_us = 0;
  std::uint16_t frame_seq = 0;
  bool is_audio = false;
  bool keyframe = false;
  std::uint8_t codec = 0;
  std::uint8_t stream_id = 0;  // from the datagram that completed the frame
  bool repaired = false;       // some data shard was rebuilt from parity

  bool operator==(const ReassembledFrame&) const = default;
};

// What one datagram did. At most one of `frame` and `error` is set; neither
// means the datagram was kept (or dropped as stale or mismatched) and its
// frame is still pending.
struct ReassemblyOutcome {
  // Set when this datagram completed a frame.
  std::optional<ReassembledFrame> frame;
  // Every frame given up during this call, including a frame that failed to
  // complete. When a frame is delivered, also the frames between it and the
  // previously delivered one that never arrived at all (the sender numbers
  // its frames one by one, so a skipped number is a lost frame), at most
  // MAX_LOST_PER_GAP of them: those nearest the delivered frame. Each giving
  // up is listed once: a number already listed is not listed again as
  // skipped, but a frame that a late datagram brings back and that is given
  // up once more is listed again. The frames a delivery leaves behind are
  // listed in wrapping order. The caller asks the sender for a key frame
  // when this is not empty.
  std::vector<std::uint16_t> lost_frame_seqs;
  // Set when the datagram's header was invalid (nothing changed) or when
  // completing its frame failed at the erasure code or the length prefix
  // (that frame is then listed in `lost_frame_seqs`).
  std::optional<TransportError> error;

  bool is_complete() const { return frame.has_value(); }
};

// Rebuilds frames from their media datagrams, one media stream of one
// connection. Frames are handed out only in increasing wrapping order of
// `frame_seq`; once a frame is delivered, datagrams of it and of older frames
// are dropped as stale. An incomplete frame waits until a newer frame
// completes or a third frame evicts it; there is no time limit. Numbers
// skipped before the first delivered frame are not known to be lost: the
// first delivery only sets where the count starts.
//
// Sans-I/O: no sockets, clock or threads. Owned and called by one receive
// task, without locking. Each payload is copied once, into its place in the
// frame handed out; lost data shards are rebuilt in place. Only shards of
// other lengths than a sender that fills them would send are moved once
// more when their frame completes.
class FrameReassembler {
 public:
  FrameReassembler() = default;
  FrameReassembler(const FrameReassembler&) = delete;
  FrameReassembler& operator=(const FrameReassembler&) = delete;
  FrameReassembler(FrameReassembler&&) = default;
  FrameReassembler& operator=(FrameReassembler&&) = default;

  // Takes one received datagram (header and shard; borrowed, its payload is
  // copied when kept). Errors in `error`:
  // - Protocol with the header's WireError; nothing changes;
  // - Fec when the missing data shards cannot be rebuilt;
  // - Protocol(BufferTooShort{4, joined}) or Protocol(PayloadTooLarge{L,
  //   joined - 4}) when a frame with parity has a bad length prefix.
  // A frame that fails to complete is removed and `last_delivered` stays.
  [[nodiscard]] ReassemblyOutcome reassemble_datagram(
      std::span<const std::uint8_t> datagram);

  // The incomplete frames by `frame_seq`, at most MAX_PENDING_FRAMES.
  const std::map<std::uint16_t, PendingFrame>& pending() const {
    return pending_;
  }
  // The `frame_seq` of the last frame handed out, absent before the first.
  std::optional<std::uint16_t> last_delivered() const {
    return last_delivered_;
  }

 private:
  // Removes the entry and keeps its buffers for later frames.
  void release(std::map<std::uint16_t, PendingFrame>::iterator it);
  // An empty buffer from `pool` with room for `capacity` bytes.
  static std::vector<std::uint8_t> take_buffer(
      std::vector<std::vector<std::uint8_t>>& pool, std::size_t capacity);
  // Rebuilds the missing data shards of `frame` in place.
  Expected<void, fec::FecError> repair(PendingFrame& frame);
  // Lists `seq` as lost and remembers that it was.
  void report_lost(std::uint16_t seq, ReassemblyOutcome& out);
  // Lists what the delivery of `seq` leaves behind, after the first one.
  void report_skipped(std::uint16_t seq, ReassemblyOutcome& out);

  // A set of frame numbers. Clearing a run costs in proportion to the words
  // that hold members, not to the run's length.
  class SeqSet {
   public:
    bool contains(std::uint16_t seq) const;
    void insert(std::uint16_t seq);
    void erase(std::uint16_t seq);
    // True when a member lies in the `count` numbers from `first` on.
    bool any(std::uint16_t first, std::uint32_t count) const;
    // Removes the `count` numbers from `first` on (wrapping), up to 65,536.
    void erase_run(std::uint16_t first, std::uint32_t count);

   private:
    std::array<std::uint64_t, 65536 / 64> bits_{};
    // One bit per word of `bits_`: set when that word may be non-zero.
    std::array<std::uint64_t, 65536 / 64 / 64> used_{};
  };

  std::map<std::uint16_t, PendingFrame> pending_;
  std::optional<std::uint16_t> last_delivered_;
  // Emptied buffers of frames given up and of parity shards, reused so
  // that only a delivered frame costs an allocation. At most
  // MAX_PENDING_FRAMES each.
  std::vector<std::vector<std::uint8_t>> spare_frames_;
  std::vector<std::vector<std::uint8_t>> spare_parity_;
  // The erasure code of the last repaired frame; consecutive frames mostly
  // share their geometry.
  std::optional<fec::FecCodec> codec_;
  // The frames listed lost and not pending since. Only frames newer than
  // `last_delivered_` stay in it, so a mark never outlives the window in
  // which that number can come up again.
  SeqSet reported_;
};

}  // namespace core::wire
