#include "core/wire/frame_reassembler.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

#include "core/wire/media_header.h"

namespace core::wire {
namespace {

constexpr std::uint16_t HALF_SEQ_SPACE = 32768;
constexpr std::size_t LENGTH_PREFIX_LEN = 4;
constexpr std::size_t SHARD_LEN = MAX_SHARD_PAYLOAD;

// (a - b) mod 65536: how far `a` lies after `b` in wrapping order.
std::uint16_t seq_distance(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(a - b);
}

// Bits [lo, hi) of a word, 0 <= lo < hi <= 64.
std::uint64_t bit_range(std::uint32_t lo, std::uint32_t hi) {
  const std::uint64_t below_hi =
      hi == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << hi) - 1;
  return below_hi & ~((std::uint64_t{1} << lo) - 1);
}

// Calls `visit(word, summary word, bit in it, mask)` for every word of `bits`
// whose bit in `used` is set and that overlaps the numbers [a, b),
// 0 <= a < b <= 65536, with the mask of the numbers it holds of them; stops
// when `visit` returns true.
template <typename Words, typename Summary, typename Visit>
bool visit_used_words(Words& bits, Summary& used, std::uint32_t a,
                      std::uint32_t b, Visit visit) {
  const std::uint32_t wa = a / 64, wb = (b - 1) / 64;  // words, inclusive
  for (std::uint32_t u = wa / 64; u <= wb / 64; ++u) {
    const std::uint32_t lo = std::max(wa, u * 64) - u * 64;
    const std::uint32_t hi = std::min(wb, u * 64 + 63) - u * 64 + 1;
    std::uint64_t m = used[u] & bit_range(lo, hi);
    while (m != 0) {
      const std::uint32_t w = u * 64 + std::countr_zero(m);
      m &= m - 1;
      const std::uint32_t from = std::max(a, w * 64) - w * 64;
      const std::uint32_t to = std::min(b, w * 64 + 64) - w * 64;
      if (visit(bits[w], used[u], w % 64, bit_range(from, to))) return true;
    }
  }
  return false;
}

// Copies `payload` to `offset` of `buf`, growing it as needed; a gap before
// `offset` is zero-filled.
void place(std::vector<std::uint8_t>& buf, std::size_t offset,
           std::span<const std::uint8_t> payload) {
  if (offset >= buf.size()) {
    buf.resize(offset);
    buf.insert(buf.end(), payload.begin(), payload.end());
    return;
  }
  if (buf.size() < offset + payload.size()) buf.resize(offset + payload.size());
  std::copy(payload.begin(), payload.end(), buf.begin() + offset);
}

// Bytes of data shard 0 kept in the head: the length prefix, when the frame
// has one.
std::size_t head_len(const PendingFrame& frame) {
  return frame.parity > 0
             ? std::min<std::size_t>(LENGTH_PREFIX_LEN, frame.shard_len[0])
             : 0;
}

// Where data shard i >= 1 starts in `bytes`.
std::size_t data_offset(const PendingFrame& frame, std::size_t i) {
  return i * SHARD_LEN - (frame.parity > 0 ? LENGTH_PREFIX_LEN : 0);
}

void store_data_shard(PendingFrame& frame, std::size_t i,
                      std::span<const std::uint8_t> payload) {
  if (i != 0) {
    place(frame.bytes, data_offset(frame, i), payload);
    return;
  }
  const std::size_t in_head =
      frame.parity > 0 ? std::min(LENGTH_PREFIX_LEN, payload.size()) : 0;
  std::copy_n(payload.begin(), in_head, frame.head.begin());
  place(frame.bytes, 0, payload.subspan(in_head));
}

// Moves the data shards together when some shard before the last is
// shorter than a full one; afterwards `bytes` is the joined data shards
// after the head.
void close_gaps(PendingFrame& frame) {
  std::size_t to = frame.shard_len[0] - head_len(frame);
  for (std::size_t i = 1; i < frame.data; ++i) {
    const std::size_t from = data_offset(frame, i);
    const std::size_t n = frame.shard_len[i];
    if (from != to)
      std::memmove(frame.bytes.data() + to, frame.bytes.data() + from, n);
    to += n;
  }
  frame.bytes.resize(to);
}

// Hands out the joined data shards of a complete frame; when the frame
// carries parity, without the 4-byte length prefix and the padding behind
// the frame.
Expected<std::vector<std::uint8_t>, WireError> take_frame(PendingFrame& frame) {
  close_gaps(frame);
  if (frame.parity == 0) return std::move(frame.bytes);

  const std::size_t in_head = head_len(frame);
  const std::size_t joined_len = in_head + frame.bytes.size();
  if (joined_len < LENGTH_PREFIX_LEN)
    return unexpected(
        WireError::buffer_too_short(LENGTH_PREFIX_LEN, joined_len));
  std::uint8_t prefix[LENGTH_PREFIX_LEN];
  std::copy_n(frame.head.begin(), in_head, prefix);
  const std::size_t rest = LENGTH_PREFIX_LEN - in_head;  // in `bytes`
  std::copy_n(frame.bytes.begin(), rest, prefix + in_head);
  // 64-bit: a prefix near 2^32 must not wrap when the 4 bytes are added.
  const std::uint64_t len = std::uint64_t{prefix[0]} << 24 |
                            std::uint64_t{prefix[1]} << 16 |
                            std::uint64_t{prefix[2]} << 8 | prefix[3];
  if (len + LENGTH_PREFIX_LEN > joined_len)
    return unexpected(
        WireError::payload_too_large(len, joined_len - LENGTH_PREFIX_LEN));
  if (rest > 0)
    frame.bytes.erase(frame.bytes.begin(),
                      frame.bytes.begin() + static_cast<std::ptrdiff_t>(rest));
  frame.bytes.resize(static_cast<std::size_t>(len));
  return std::move(frame.bytes);
}

}  // namespace

std::vector<std::uint8_t> FrameReassembler::take_buffer(
    std::vector<std::vector<std::uint8_t>>& pool, std::size_t capacity) {
  std::vector<std::uint8_t> b;
  if (!pool.empty()) {
    b = std::move(pool.back());
    pool.pop_back();
  }
  b.reserve(capacity);
  return b;
}

bool FrameReassembler::SeqSet::contains(std::uint16_t seq) const {
  return (bits_[seq / 64] >> (seq % 64)) & 1;
}

void FrameReassembler::SeqSet::insert(std::uint16_t seq) {
  bits_[seq / 64] |= std::uint64_t{1} << (seq % 64);
  used_[seq / 4096] |= std::uint64_t{1} << (seq / 64 % 64);
}

void FrameReassembler::SeqSet::erase(std::uint16_t seq) {
  bits_[seq / 64] &= ~(std::uint64_t{1} << (seq % 64));
}

bool FrameReassembler::SeqSet::any(std::uint16_t first,
                                   std::uint32_t count) const {
  auto hit = [](std::uint64_t word, std::uint64_t, std::uint32_t,
                std::uint64_t mask) { return (word & mask) != 0; };
  const std::uint32_t end = std::uint32_t{first} + count;
  if (count == 0) return false;
  if (end <= 65536) return visit_used_words(bits_, used_, first, end, hit);
  return visit_used_words(bits_, used_, first, 65536, hit) ||
         visit_used_words(bits_, used_, 0, end - 65536, hit);
}

void FrameReassembler::SeqSet::erase_run(std::uint16_t first,
                                         std::uint32_t count) {
  auto clear = [](std::uint64_t& word, std::uint64_t& summary,
                  std::uint32_t index, std::uint64_t mask) {
    word &= ~mask;
    if (word == 0) summary &= ~(std::uint64_t{1} << index);
    return false;
  };
  const std::uint32_t end = std::uint32_t{first} + count;
  if (count == 0) return;
  if (end <= 65536) {
    visit_used_words(bits_, used_, first, end, clear);
    return;
  }
  visit_used_words(bits_, used_, first, 65536, clear);
  visit_used_words(bits_, used_, 0, end - 65536, clear);
}

void FrameReassembler::report_lost(std::uint16_t seq, ReassemblyOutcome& out) {
  reported_.insert(seq);
  out.lost_frame_seqs.push_back(seq);
}

void FrameReassembler::report_skipped(std::uint16_t seq,
                                      ReassemblyOutcome& out) {
  const std::uint16_t last = *last_delivered_;
  const std::uint16_t skipped = seq_distance(seq, last) - 1;
  const auto tail = static_cast<std::uint16_t>(
      std::min<std::size_t>(skipped, MAX_LOST_PER_GAP));
  // Every pending frame is newer than `last`, so those older than `seq` lie
  // in the run; each is a giving-up of its own and always listed. Those
  // before the listed tail come first.
  const auto tail_first = static_cast<std::uint16_t>(seq - tail);
  std::array<std::uint16_t, MAX_PENDING_FRAMES> older{};
  std::size_t n_older = 0;
  for (const auto& [k, frame] : pending_)
    if (seq_distance(k, last) <= skipped) older[n_older++] = k;
  static_assert(MAX_PENDING_FRAMES == 2);
  if (n_older == 2 &&
      seq_distance(older[1], last) < seq_distance(older[0], last))
    std::swap(older[0], older[1]);
  std::size_t i = 0;
  for (; i < n_older && seq_distance(older[i], tail_first) >= tail; ++i) {
    release(pending_.find(older[i]));
    out.lost_frame_seqs.push_back(older[i]);
  }
  // The tail: numbers already listed are left out, frames still pending
  // are given up. Without either in it, the tail is a plain count.
  if (i == n_older && !reported_.any(tail_first, tail)) {
    const std::size_t at = out.lost_frame_seqs.size();
    out.lost_frame_seqs.resize(at + tail);
    for (std::uint16_t t = 0; t < tail; ++t)
      out.lost_frame_seqs[at + t] = static_cast<std::uint16_t>(tail_first + t);
  } else {
    out.lost_frame_seqs.reserve(out.lost_frame_seqs.size() + tail);
    for (std::uint16_t t = 0; t < tail; ++t) {
      const auto k = static_cast<std::uint16_t>(tail_first + t);
      if (i < n_older && older[i] == k) {
        release(pending_.find(k));
        out.lost_frame_seqs.push_back(k);
        ++i;
      } else if (!reported_.contains(k)) {
        out.lost_frame_seqs.push_back(k);
      }
    }
  }
  // Up to and including this frame every number is stale now.
  reported_.erase_run(static_cast<std::uint16_t>(last + 1),
                      std::uint32_t{skipped} + 1);
}

void FrameReassembler::release(
    std::map<std::uint16_t, PendingFrame>::iterator it) {
  auto keep = [](std::vector<std::vector<std::uint8_t>>& pool,
                 std::vector<std::uint8_t>& b) {
    if (b.capacity() == 0 || pool.size() >= MAX_PENDING_FRAMES) return;
    b.clear();
    pool.push_back(std::move(b));
  };
  keep(spare_frames_, it->second.bytes);
  keep(spare_parity_, it->second.parity_bytes);
  pending_.erase(it);
}

Expected<void, fec::FecError> FrameReassembler::repair(PendingFrame& frame) {
  const std::size_t data = frame.data;
  const std::size_t slots = data + frame.parity;
  if (!codec_ || codec_->data_shards() != data ||
      codec_->parity_shards() != frame.parity) {
    codec_.reset();
    auto codec = fec::FecCodec::create(data, frame.parity);
    if (!codec) return unexpected(codec.error());
    codec_ = std::move(*codec);
  }
  // The decoder takes every slot as one piece, so data shard 0, split
  // between the head and `bytes`, is read from (or rebuilt into) a copy.
  std::array<std::uint8_t, SHARD_LEN> first{};
  std::size_t len = 0;  // of the first filled slot; the others must match
  for (std::size_t i = 0; i < slots; ++i) {
    if (frame.has_shard(i)) {
      len = frame.shard_len[i];
      break;
    }
  }
  // Room for the rebuilt shards, made before any view into `bytes` is
  // taken; within the reserved capacity, so nothing moves.
  std::size_t end = frame.bytes.size();
  for (std::size_t i = 1; i < data; ++i)
    if (!frame.has_shard(i)) end = std::max(end, data_offset(frame, i) + len);
  frame.bytes.resize(end);

  std::array<std::optional<std::span<const std::uint8_t>>, 255> in;
  std::array<std::span<std::uint8_t>, 255> out;
  std::size_t n_out = 0;
  for (std::size_t i = 0; i < data; ++i) {
    if (frame.has_shard(i)) {
      if (i != 0) {
        in[i].emplace(frame.bytes.data() + data_offset(frame, i),
                      frame.shard_len[i]);
        continue;
      }
      const std::size_t in_head = head_len(frame);
      std::copy_n(frame.head.begin(), in_head, first.begin());
      std::copy_n(frame.bytes.begin(), frame.shard_len[0] - in_head,
                  first.begin() + in_head);
      in[0].emplace(first.data(), frame.shard_len[0]);
    } else {
      out[n_out++] = i == 0
                         ? std::span<std::uint8_t>(first.data(), len)
                         : std::span<std::uint8_t>(
                               frame.bytes.data() + data_offset(frame, i), len);
    }
  }
  for (std::size_t j = 0; j < frame.parity; ++j)
    if (frame.has_shard(data + j))
      in[data + j].emplace(frame.parity_bytes.data() + j * SHARD_LEN,
                           frame.shard_len[data + j]);
  auto rebuilt = codec_->reconstruct(std::span(in.data(), slots),
                                     std::span(out.data(), n_out));
  if (!rebuilt) return rebuilt;

  for (std::size_t i = 0; i < data; ++i) {
    if (frame.has_shard(i)) continue;
    frame.shard_len[i] = static_cast<std::uint16_t>(len);
    if (i == 0) store_data_shard(frame, 0, std::span(first.data(), len));
  }
  frame.data_received = data;
  return {};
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
    // A frame given up before and now back is a new chance: giving it up
    // again is a new loss.
    reported_.erase(seq);
    PendingFrame entry;
    entry.shard_len.assign(std::size_t{h.data} + h.parity,
                           PendingFrame::EMPTY_SLOT);
    entry.bytes = take_buffer(spare_frames_, std::size_t{h.data} * SHARD_LEN);
    if (h.parity > 0)
      entry.parity_bytes =
          take_buffer(spare_parity_, std::size_t{h.parity} * SHARD_LEN);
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

  const std::size_t slot = std::size_t{h.frag_idx} + (h.is_fec ? h.data : 0);
  if (!frame.has_shard(slot)) {
    if (h.is_fec)
      place(frame.parity_bytes, std::size_t{h.frag_idx} * SHARD_LEN, payload);
    else
      store_data_shard(frame, h.frag_idx, payload);
    frame.shard_len[slot] = static_cast<std::uint16_t>(payload.size());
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
    auto rebuilt = repair(frame);
    if (!rebuilt) return fail(TransportError::fec(rebuilt.error()));
  }
  auto joined = take_frame(frame);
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

  // Frames older than the delivered one can no longer be handed out. After
  // a first delivery they lie in the run of numbers this frame skipped, and
  // whatever of that run never arrived is lost as well.
  if (last_delivered_) {
    report_skipped(seq, out);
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
    reported_.erase_run(static_cast<std::uint16_t>(seq + 1 + HALF_SEQ_SPACE),
                        HALF_SEQ_SPACE);
  }

  last_delivered_ = seq;
  out.frame = std::move(done);
  return out;
}

}  // namespace core::wire
