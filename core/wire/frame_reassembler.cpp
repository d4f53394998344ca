#include "core/wire/frame_reassembler.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/wire/media_header.h"

namespace core::wire {
namespace {

constexpr std::uint16_t HALF_SEQ_SPACE = 32768;
constexpr std::size_t LENGTH_PREFIX_LEN = 4;
constexpr std::size_t SHARD_LEN = MAX_SHARD_PAYLOAD;
constexpr std::size_t MAX_SPARE_BUFFERS = MAX_PENDING_FRAMES * 255;

// (a - b) mod 65536: how far `a` lies after `b` in wrapping order.
std::uint16_t seq_distance(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(a - b);
}

using Slots = std::vector<std::optional<std::vector<std::uint8_t>>>;

// Calls `take(pointer, count)` for the pieces of bytes [begin, end) of data
// shards 0 .. data - 1 joined in order. Every data slot is filled.
template <typename Take>
void visit_joined(const Slots& shards, std::size_t data, std::size_t begin,
                  std::size_t end, Take take) {
  std::size_t offset = 0;  // start of shard i within the joined bytes
  for (std::size_t i = 0; i < data && begin < end; ++i) {
    const auto& shard = *shards[i];
    const std::size_t shard_end = offset + shard.size();
    if (begin < shard_end) {
      const std::size_t n = std::min(end, shard_end) - begin;
      take(shard.data() + (begin - offset), n);
      begin += n;
    }
    offset = shard_end;
  }
}

void append_joined(const Slots& shards, std::size_t data, std::size_t begin,
                   std::size_t end, std::vector<std::uint8_t>& out) {
  visit_joined(shards, data, begin, end,
               [&](const std::uint8_t* p, std::size_t n) {
                 out.insert(out.end(), p, p + n);
               });
}

// Joins the data shards of a complete frame and, when the frame carries
// parity, strips the 4-byte length prefix and the padding behind the frame.
Expected<std::vector<std::uint8_t>, WireError> join_frame(PendingFrame& frame) {
  const std::size_t data = frame.data;
  std::size_t joined_len = 0;
  for (std::size_t i = 0; i < data; ++i) joined_len += frame.shards[i]->size();

  if (frame.parity == 0) {
    // A single shard is the frame itself: hand its buffer over.
    if (data == 1) return std::move(*frame.shards[0]);
    std::vector<std::uint8_t> out;
    out.reserve(joined_len);
    append_joined(frame.shards, data, 0, joined_len, out);
    return out;
  }

  if (joined_len < LENGTH_PREFIX_LEN)
    return unexpected(
        WireError::buffer_too_short(LENGTH_PREFIX_LEN, joined_len));
  std::uint8_t prefix[LENGTH_PREFIX_LEN];
  std::uint8_t* to = prefix;
  visit_joined(frame.shards, data, 0, LENGTH_PREFIX_LEN,
               [&](const std::uint8_t* p, std::size_t n) {
                 std::memcpy(to, p, n);
                 to += n;
               });
  // 64-bit: a prefix near 2^32 must not wrap when the 4 bytes are added.
  const std::uint64_t len = std::uint64_t{prefix[0]} << 24 |
                            std::uint64_t{prefix[1]} << 16 |
                            std::uint64_t{prefix[2]} << 8 | prefix[3];
  if (len + LENGTH_PREFIX_LEN > joined_len)
    return unexpected(
        WireError::payload_too_large(len, joined_len - LENGTH_PREFIX_LEN));
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(len));
  append_joined(frame.shards, data, LENGTH_PREFIX_LEN, LENGTH_PREFIX_LEN + len,
                out);
  return out;
}

}  // namespace

std::vector<std::uint8_t> FrameReassembler::take_buffer() {
  if (spare_.empty()) {
    std::vector<std::uint8_t> b;
    b.reserve(SHARD_LEN);
    return b;
  }
  std::vector<std::uint8_t> b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void FrameReassembler::report_lost(std::uint16_t seq, ReassemblyOutcome& out) {
  std::uint64_t& word = reported_[seq / 64];
  const std::uint64_t bit = std::uint64_t{1} << (seq % 64);
  if (word & bit) return;
  word |= bit;
  out.lost_frame_seqs.push_back(seq);
}

void FrameReassembler::forget_reports(std::uint16_t first,
                                      std::uint32_t count) {
  std::uint32_t n = first;
  const std::uint32_t end = n + count;
  // Bit by bit up to a word boundary, then whole words; the range may run
  // past 65,535 and wrap to 0.
  while (n < end) {
    const std::uint32_t i = n % 65536;
    if (i % 64 == 0 && end - n >= 64) {
      reported_[i / 64] = 0;
      n += 64;
    } else {
      reported_[i / 64] &= ~(std::uint64_t{1} << (i % 64));
      ++n;
    }
  }
}

void FrameReassembler::release(
    std::map<std::uint16_t, PendingFrame>::iterator it) {
  for (auto& slot : it->second.shards) {
    // Buffers the erasure code allocated may be short; and repairs add
    // buffers, so the pool is capped.
    if (!slot || slot->capacity() < SHARD_LEN ||
        spare_.size() >= MAX_SPARE_BUFFERS)
      continue;
    slot->clear();
    spare_.push_back(std::move(*slot));
  }
  pending_.erase(it);
}

ReassemblyOutcome FrameReassembler::reassemble_datagram(
    std::span<const std::uint8_t> datagram) {
  ReassemblyOutcome out;
  auto parsed = parse_media_header(datagram);
  if (!parsed) {
    out.error = TransportError::protocol(std::move(parsed.error()));
    return out;
  }
  const MediaPacketHeader& h = parsed->header;
  const std::span<const std::uint8_t> payload = parsed->payload;
  const std::uint16_t seq = h.frame_seq;

  // The delivered frame itself and up to 32,767 frames before it are stale.
  if (last_delivered_ && seq_distance(*last_delivered_, seq) < HALF_SEQ_SPACE)
    return out;

  auto it = pending_.find(seq);
  if (it == pending_.end()) {
    if (pending_.size() >= MAX_PENDING_FRAMES) {
      // Of the two keys, the larger is the older one when it lies at least
      // half the sequence space after the smaller (the counter wrapped).
      auto k1 = pending_.begin();
      auto k2 = std::next(k1);
      auto older =
          seq_distance(k2->first, k1->first) >= HALF_SEQ_SPACE ? k2 : k1;
      report_lost(older->first, out);
      release(older);
    }
    PendingFrame entry;
    entry.shards.resize(std::size_t{h.data} + h.parity);
    entry.timestamp_us = h.timestamp_us;
    entry.data = h.data;
    entry.parity = h.parity;
    entry.is_audio = h.is_audio;
    entry.keyframe = (h.flags & MEDIA_FLAG_KEYFRAME) != 0;
    entry.codec = h.codec;
    it = pending_.emplace(seq, std::move(entry)).first;
  }

  PendingFrame& frame = it->second;
  if (frame.data != h.data || frame.parity != h.parity ||
      frame.is_audio != h.is_audio)
    return out;

  auto& slot = frame.shards[std::size_t{h.frag_idx} + (h.is_fec ? h.data : 0)];
  if (!slot) {
    std::vector<std::uint8_t> buffer = take_buffer();
    buffer.assign(payload.begin(), payload.end());
    slot.emplace(std::move(buffer));
    ++frame.received;
    if (!h.is_fec) ++frame.data_received;
  }

  const bool complete = frame.data_received == frame.data ||
                        (frame.parity > 0 && frame.received >= frame.data);
  if (!complete) return out;

  // A frame that cannot be completed is lost like an evicted one, so the
  // caller still learns of it; it does not count as delivered.
  auto fail = [&](TransportError e) {
    report_lost(seq, out);
    out.error = std::move(e);
    release(it);
    return std::move(out);
  };

  const bool repaired = frame.data_received < frame.data;
  if (repaired) {
    if (!codec_ || codec_->data_shards() != frame.data ||
        codec_->parity_shards() != frame.parity) {
      codec_.reset();
      auto codec = fec::FecCodec::create(frame.data, frame.parity);
      if (!codec) return fail(TransportError::fec(codec.error()));
      codec_ = std::move(*codec);
    }
    auto rebuilt = codec_->reconstruct(frame.shards);
    if (!rebuilt) return fail(TransportError::fec(rebuilt.error()));
  }
  auto joined = join_frame(frame);
  if (!joined) return fail(TransportError::protocol(std::move(joined.error())));

  ReassembledFrame done;
  done.data = std::move(*joined);
  done.timestamp_us = frame.timestamp_us;
  done.frame_seq = seq;
  done.is_audio = frame.is_audio;
  done.keyframe = frame.keyframe;
  done.codec = frame.codec;
  done.stream_id = h.stream_id;
  done.repaired = repaired;
  release(it);

  // Frames older than the delivered one can no longer be handed out. Every
  // pending frame is newer than the last delivered one, so after a first
  // delivery they all lie in the run of numbers this frame skipped, and
  // whatever of that run never arrived is lost as well.
  if (last_delivered_) {
    const std::uint16_t skipped = seq_distance(seq, *last_delivered_) - 1;
    for (std::uint16_t k = 1; k <= skipped; ++k) {
      const auto lost = static_cast<std::uint16_t>(*last_delivered_ + k);
      if (auto p = pending_.find(lost); p != pending_.end()) release(p);
      report_lost(lost, out);
    }
    // Up to and including this frame every number is stale now.
    forget_reports(static_cast<std::uint16_t>(*last_delivered_ + 1),
                   std::uint32_t{skipped} + 1);
  } else {
    for (auto p = pending_.begin(); p != pending_.end();) {
      const std::uint16_t ahead = seq_distance(seq, p->first);
      auto next = std::next(p);
      if (ahead >= 1 && ahead < HALF_SEQ_SPACE) {
        report_lost(p->first, out);
        release(p);
      }
      p = next;
    }
    // Keep only the marks of frames newer than this one.
    forget_reports(static_cast<std::uint16_t>(seq + 1 + HALF_SEQ_SPACE),
                   HALF_SEQ_SPACE);
  }

  last_delivered_ = seq;
  out.frame = std::move(done);
  return out;
}

}  // namespace core::wire
