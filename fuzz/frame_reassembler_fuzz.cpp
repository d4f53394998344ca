// Feeds the frame reassembler arbitrary datagram sequences, and round-trips
// fuzzer-shaped frames through the fragmenter with reordering and losses.
//
// Input, first byte even: datagrams, each behind a length byte (255: a
// 2-byte big-endian length follows). First byte odd: frame_seq (2 bytes),
// frame length code (2), parity ratio in hundredths (1), shards to drop (1),
// then bytes that pick the arrival order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <span>
#include <vector>

#include "core/wire/fragmenter.h"
#include "core/wire/frame_reassembler.h"
#include "core/wire/media_header.h"

namespace {

using core::wire::FrameReassembler;
using core::wire::ReassemblyOutcome;

void check(bool ok) {
  if (!ok) std::abort();
}

// Wrapping order: `a` after `b` by 1..32,768.
bool is_newer(std::uint16_t a, std::uint16_t b) {
  const auto d = static_cast<std::uint16_t>(a - b);
  return d >= 1 && d <= 32768;
}

// Invariants of every outcome, whatever the input.
void check_outcome(const FrameReassembler& r, const ReassemblyOutcome& o,
                   std::optional<std::uint16_t>& delivered) {
  check(!(o.frame && o.error));
  check(r.pending().size() <= core::wire::MAX_PENDING_FRAMES);
  for (std::size_t i = 0; i < o.lost_frame_seqs.size(); ++i)
    for (std::size_t j = i + 1; j < o.lost_frame_seqs.size(); ++j)
      check(o.lost_frame_seqs[i] != o.lost_frame_seqs[j]);
  if (o.frame) {
    check(o.frame->data.size() <= 255 * core::wire::MAX_SHARD_PAYLOAD);
    if (delivered) check(is_newer(o.frame->frame_seq, *delivered));
    delivered = o.frame->frame_seq;
    for (auto lost : o.lost_frame_seqs) check(lost != o.frame->frame_seq);
  }
  check(r.last_delivered() == delivered);
  for (const auto& [seq, f] : r.pending()) {
    check(f.shard_len.size() == std::size_t{f.data} + f.parity);
    check(f.data_received <= f.received && f.received <= f.shard_len.size());
    if (delivered) check(is_newer(seq, *delivered));
  }
}

void run_datagrams(std::span<const std::uint8_t> in) {
  FrameReassembler r;
  std::optional<std::uint16_t> delivered;
  while (!in.empty()) {
    std::size_t len = in[0];
    in = in.subspan(1);
    if (len == 255) {
      if (in.size() < 2) return;
      len = std::size_t{in[0]} << 8 | in[1];
      in = in.subspan(2);
    }
    len = std::min(len, in.size());
    // Copy so ASan sees reads past the datagram's end.
    const std::vector<std::uint8_t> datagram(in.begin(), in.begin() + len);
    in = in.subspan(len);
    check_outcome(r, r.reassemble_datagram(datagram), delivered);
  }
}

constexpr std::size_t LARGE_FRAME = 284000;
constexpr std::size_t MAX_ROUND_TRIP_FRAME = LARGE_FRAME + 255 * 8;

// The bytes of every round-trip frame: the last `len` of one buffer, so a
// read past a frame's end still leaves the allocation. Building a frame of
// up to 286 KB for each input cost more than fragmenting and reassembling it.
std::span<const std::uint8_t> frame_bytes(std::size_t len) {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(MAX_ROUND_TRIP_FRAME);
    for (std::size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
    return b;
  }();
  return std::span(bytes).last(len);
}

void run_round_trip(std::span<const std::uint8_t> in) {
  if (in.size() < 6) return;
  const auto seq = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
  // Frames of a few shards, or (first length byte FF) frames around the
  // largest sizes the geometry allows.
  const std::size_t code = std::size_t{in[2]} << 8 | in[3];
  const std::size_t len =
      in[2] == 0xFF ? LARGE_FRAME + std::size_t{in[3]} * 8 : 1 + code % 8000;
  const float ratio = static_cast<float>(in[4]) / 100.0f;
  const std::size_t drop_wish = in[5];
  const auto order = in.subspan(6);

  const std::span<const std::uint8_t> frame = frame_bytes(len);
  auto dgs = core::wire::fragment_frame(false, 0, seq, 1, 1, 9, frame, ratio);
  if (!dgs) {
    check(dgs.error().kind == core::wire::TransportError::Kind::FrameTooLarge);
    return;
  }
  const auto& first = core::wire::parse_media_header(*dgs->front());
  check(first.has_value());
  const std::size_t data = first->header.data;
  const std::size_t parity = first->header.parity;
  check(dgs->size() == data + parity);
  check((parity > 0) == (ratio > 0.0f));

  std::vector<std::size_t> idx(dgs->size());
  std::iota(idx.begin(), idx.end(), 0);
  for (std::size_t i = idx.size(); i > 1; --i) {
    const std::size_t pick = order.empty() ? 0 : order[i % order.size()];
    std::swap(idx[i - 1], idx[pick % i]);
  }
  // Never more than the parity can make up for.
  const std::size_t drop = drop_wish % (parity + 1);

  FrameReassembler r;
  std::optional<std::uint16_t> delivered;
  std::size_t completions = 0;
  std::size_t data_in = 0;  // data shards handed in before completion
  for (std::size_t i = drop; i < idx.size(); ++i) {
    auto o = r.reassemble_datagram(*(*dgs)[idx[i]]);
    check(!o.error && o.lost_frame_seqs.empty());
    check_outcome(r, o, delivered);
    if (completions == 0 && idx[i] < data) ++data_in;
    if (!o.frame) continue;
    ++completions;
    check(std::ranges::equal(o.frame->data, frame));
    check(o.frame->repaired == (data_in < data));
    check(o.frame->frame_seq == seq && o.frame->keyframe);
  }
  check(completions == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 1)
    run_round_trip(in);
  else
    run_datagrams(in);
  return 0;
}
