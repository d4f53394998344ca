/*
 * Feeds datagrams to a FrameReassembler, cut by fragment_frame or written by hand, and checks
 * which frames, losses and errors come back. The fixture holds the reassembler under test and the
 * source bytes of the frames it has cut: frame() records and cuts them, push() feeds one datagram,
 * and bytes_of() gives what a delivered frame has to equal. A delivery makes its own and older
 * numbers stale, so the order of pushes matters within a test. The tests that loop over a table of
 * cases therefore put a fresh reassembler in r_ before each case. The last test runs a seeded
 * random stream across the wrap of the frame numbers.
 */
#include "core/wire/frame_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "core/wire/fragmenter.h"
#include "core/wire/media_header.h"

namespace core::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Seqs = std::vector<std::uint16_t>;
constexpr std::uint8_t H264 = 1;

// Repeatable filler bytes: the same n and seed give the same bytes, and different seeds start the
// sequence elsewhere, so shards swapped between frames or places show up in a comparison.
Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator that wraps at 2^32 repeat after
    // short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// One hand-made datagram, for shards no honest sender would produce.
Bytes datagram(std::uint16_t seq, std::uint8_t frag_idx, std::uint8_t data,
               std::uint8_t parity, bool is_fec, const Bytes& payload,
               bool is_audio = false) {
  // Value-initialized, so that header fields not assigned below are the same in each datagram
  // built here.
  MediaPacketHeader h{};
  h.version = 1;
  h.is_audio = is_audio;
  h.is_fec = is_fec;
  h.stream_id = is_audio ? 1 : 0;
  h.frame_seq = seq;
  h.frag_idx = frag_idx;
  h.data = data;
  h.parity = parity;
  h.codec = H264;
  auto head = write_media_header(h);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns Bytes.
  EXPECT_TRUE(head);
  Bytes out(head->begin(), head->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Each test gets a new fixture, and with it a reassembler that has delivered nothing. Tests that
// need a starting point for the count call deliver() first.
class FrameReassemblerTest : public testing::Test {
 protected:
  // The datagrams of frame `seq`: `len` bytes, `ratio` parity.
  std::vector<Bytes> frame(std::uint16_t seq, std::size_t len,
                           float ratio = 0.0f, std::uint8_t flags = 0) {
    // The seed is the frame number, so cutting the same number and length twice gives identical
    // datagrams. A test can thus push one shard now and the whole frame later. Cutting it with
    // another length replaces the bytes that bytes_of() returns.
    frames_[seq] = pattern(len, seq);
    // The timestamp follows from the number, so frame 7 carries 1007 and a test can tell whose
    // timestamp was handed out.
    auto r = fragment_frame(false, 0, seq, H264, flags, 1000 + seq,
                            frames_[seq], ratio);
    EXPECT_TRUE(r) << to_text(r.error());
    std::vector<Bytes> out;
    for (const auto& d : *r) out.push_back(*d);
    return out;
  }
  const Bytes& bytes_of(std::uint16_t seq) { return frames_[seq]; }

  // Also checks on each datagram the rule that a frame and an error are never set together, so the
  // tests need not repeat it.
  ReassemblyOutcome push(const Bytes& d) {
    auto o = r_.reassemble_datagram(d);
    EXPECT_FALSE(o.frame && o.error);
    return o;
  }
  // Pushes all, expecting nothing to complete, be lost or fail.
  void push_pending(const std::vector<Bytes>& dgs) {
    // Datagrams that are dropped as stale or mismatched pass these checks as well as those that
    // are kept. Callers that care about the difference look at pending() afterwards.
    for (const auto& d : dgs) {
      auto o = push(d);
      EXPECT_FALSE(o.frame);
      EXPECT_FALSE(o.error);
      EXPECT_TRUE(o.lost_frame_seqs.empty());
    }
  }
  // Delivers frame `seq` whole (a one-shard frame).
  void deliver(std::uint16_t seq) {
    auto o = push(frame(seq, 100)[0]);
    ASSERT_TRUE(o.frame);
  }
  // The numbers come in the map's numeric order, not in wrapping order: with 65535 and 0 waiting,
  // 0 is first. Expected lists have to be written that way.
  Seqs pending_seqs() const {
    Seqs s;
    for (const auto& [k, v] : r_.pending()) s.push_back(k);
    return s;
  }

  FrameReassembler r_;
  std::map<std::uint16_t, Bytes> frames_;
};

// A frame completes as soon as as many different shards are stored as it has data shards,
// whichever they are. The table varies the order, the repeats and the mix of data and parity, and
// `repaired` must be true only where a data shard was still missing at that moment.
TEST_F(FrameReassemblerTest, CompletesOnceWhateverTheArrivalOrder) {
  struct Case {
    std::string_view name;
    float ratio;
    std::vector<int> arrival;  // datagram indexes; the last one completes
    bool repaired;
  };
  // 3,000 bytes: 3 data shards; with 0.5, 2 parity shards (3 and 4).
  const Case cases[] = {
      {"in order", 0.0f, {0, 1, 2}, false},
      {"reversed", 0.0f, {2, 1, 0}, false},
      {"middle last", 0.0f, {0, 2, 1}, false},
      {"duplicates before completion", 0.0f, {1, 1, 0, 1, 2}, false},
      {"parity first", 0.5f, {3, 4, 0}, true},
      {"data in order", 0.5f, {0, 1, 2}, false},
      {"one parity, two data", 0.5f, {2, 4, 0}, true},
      {"duplicate parity does not count", 0.5f, {3, 3, 3, 1, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new reassembler, frame 7 of the next case would be stale after the delivery in
    // this one.
    r_ = FrameReassembler();
    // Flags 3 have bit 0 set, which is what makes the frame a key frame further down.
    const auto dgs = frame(7, 3000, c.ratio, 3);
    // None of the datagrams but the last may complete the frame. For {3, 3, 3, 1, 2} the repeated
    // parity shard counts once, so the count goes 1, 1, 1, 2 and reaches 3 only with shard 2.
    for (std::size_t i = 0; i + 1 < c.arrival.size(); ++i) {
      auto o = push(dgs[c.arrival[i]]);
      ASSERT_FALSE(o.frame) << "completed early at " << i;
    }
    auto o = push(dgs[c.arrival.back()]);
    ASSERT_TRUE(o.frame);
    EXPECT_FALSE(o.error);
    EXPECT_TRUE(o.lost_frame_seqs.empty());
    EXPECT_EQ(o.frame->data, bytes_of(7));
    EXPECT_EQ(o.frame->repaired, c.repaired);
    EXPECT_EQ(o.frame->frame_seq, 7);
    EXPECT_EQ(o.frame->timestamp_us, 1007u);
    EXPECT_TRUE(o.frame->keyframe);
    EXPECT_EQ(o.frame->codec, H264);
    EXPECT_EQ(r_.last_delivered(), 7);
    EXPECT_TRUE(r_.pending().empty());
    // Every datagram of a delivered frame is stale afterwards.
    push_pending(dgs);
  }
}

// Three of the five shards are enough. With {1, 3} dropped, shards 0, 2 and 4 arrive and shard 1
// is rebuilt; with {0, 2, 4} dropped only two arrive, and the frame has to stay pending without an
// error.
TEST_F(FrameReassemblerTest, RebuildsUpToParityLostShards) {
  struct Case {
    std::string_view name;
    std::set<int> dropped;  // of 5 datagrams: data 0-2, parity 3-4
    bool completes;
    bool repaired;
  };
  const Case cases[] = {
      {"nothing lost", {}, true, false},
      {"parity lost", {3, 4}, true, false},
      {"first data lost", {0}, true, true},
      {"last data lost", {2}, true, true},
      {"two data lost", {0, 1}, true, true},
      {"data and parity lost", {1, 3}, true, true},
      {"three lost", {0, 1, 2}, false, false},
      {"two data and one parity lost", {0, 2, 4}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r_ = FrameReassembler();
    const auto dgs = frame(3, 3000, 0.5f);
    std::optional<ReassembledFrame> done;
    for (int i = 0; i < 5; ++i) {
      if (c.dropped.count(i)) continue;
      auto o = push(dgs[i]);
      ASSERT_FALSE(o.error);
      // Datagrams after the completing one are stale and bring no frame, so the result is kept
      // when it appears. With nothing lost, shard 2 completes the frame and both parity shards are
      // dropped.
      if (o.frame) done = std::move(o.frame);
    }
    ASSERT_EQ(done.has_value(), c.completes);
    if (!done) {
      // A frame short of shards is not given up by itself: nothing newer has completed and no
      // third frame has come.
      EXPECT_EQ(pending_seqs(), Seqs{3});
      continue;
    }
    EXPECT_EQ(done->data, bytes_of(3));
    EXPECT_EQ(done->repaired, c.repaired);
  }
}

TEST_F(FrameReassemblerTest, WithoutParityAnyLossKeepsTheFramePending) {
  const auto dgs = frame(5, 3000);
  push_pending({dgs[0], dgs[2]});
  EXPECT_EQ(pending_seqs(), Seqs{5});
}

// The loser is the older of the two frames already waiting, never the newcomer, even when the
// newcomer is older than both. Age is judged in wrapping order: 65535 is older than 1 although it
// sorts last in the map. At exactly half the number space each of 0 and 32768 counts as newer than
// the other, and the table fixes 32768 as the one given up.
TEST_F(FrameReassemblerTest, AThirdFrameEvictsTheOlderPendingOne) {
  struct Case {
    std::string_view name;
    std::optional<std::uint16_t> delivered;
    Seqs pending;
    std::uint16_t third;
    std::uint16_t lost;
    Seqs after;
  };
  const Case cases[] = {
      {"plain order", {}, {10, 11}, 12, 10, {11, 12}},
      {"across the wrap", {}, {65535, 1}, 2, 65535, {1, 2}},
      {"third is the oldest", {}, {10, 11}, 9, 10, {9, 11}},
      {"older than both but newer than delivered", 8, {10, 11}, 9, 10, {9, 11}},
      {"half the space apart", {}, {0, 32768}, 5, 32768, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r_ = FrameReassembler();
    if (c.delivered) deliver(*c.delivered);
    for (auto seq : c.pending) push_pending({frame(seq, 3000)[0]});
    // Shard 1 of three cannot complete the frame, so whatever is listed lost comes from the
    // eviction alone. Numbers skipped since the delivered frame are not listed until a delivery.
    auto o = push(frame(c.third, 3000)[1]);
    EXPECT_FALSE(o.frame);
    EXPECT_EQ(o.lost_frame_seqs, Seqs{c.lost});
    EXPECT_EQ(pending_seqs(), c.after);
  }
}

// Completing frame 11 before 10 ends the wait for 10: it is listed lost and its remaining shards
// are refused, since frames are handed out only in increasing order.
TEST_F(FrameReassemblerTest, ACompletedFrameOvertakesOlderPendingFrames) {
  const auto ten = frame(10, 3000);
  push_pending({ten[0]});
  auto eleven = frame(11, 2000);
  push_pending({eleven[1]});
  auto o = push(eleven[0]);
  ASSERT_TRUE(o.frame);
  EXPECT_EQ(o.frame->data, bytes_of(11));
  EXPECT_EQ(o.lost_frame_seqs, Seqs{10});
  EXPECT_TRUE(r_.pending().empty());
  // Frame 10 can no longer be delivered.
  push_pending({ten[1], ten[2], ten[0]});
  EXPECT_TRUE(r_.pending().empty());
}

// A waiting frame survives when it is newer than the completed one, which holds for wrapping
// distances from 1 to 32768. With 40000 waiting, completing 7231 leaves a distance of 32769, so
// 40000 counts as older and is given up; completing 7232 leaves 32768, and it stays.
TEST_F(FrameReassemblerTest, ACompletionGivesUpOnlyOlderFrames) {
  struct Case {
    std::uint16_t waiting;
    std::uint16_t completing;
    bool given_up;
  };
  const Case cases[] = {
      {10, 11, true},      {12, 11, false},      {65535, 0, true},
      {0, 32767, true},    {0, 32768, false},    {1, 0, false},
      {40000, 7231, true}, {40000, 7232, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.waiting << " waits, " << c.completing << " completes");
    r_ = FrameReassembler();
    push_pending({frame(c.waiting, 3000)[0]});
    // This is the first delivery of a fresh reassembler, so no skipped numbers are listed and only
    // the waiting frame can appear as lost.
    auto o = push(frame(c.completing, 100)[0]);
    ASSERT_TRUE(o.frame);
    EXPECT_EQ(o.lost_frame_seqs, c.given_up ? Seqs{c.waiting} : Seqs{});
    EXPECT_EQ(pending_seqs(), c.given_up ? Seqs{} : Seqs{c.waiting});
  }
}

TEST_F(FrameReassemblerTest, ReportsEveryFrameGivenUpInOneCall) {
  // 10 and 11 wait; 12 evicts 10, then completes and overtakes 11.
  push_pending({frame(10, 3000)[0]});
  // Both places are now taken, so even a frame that fits in one datagram needs an eviction before
  // it can complete.
  push_pending({frame(11, 3000)[0]});
  auto o = push(frame(12, 500)[0]);
  ASSERT_TRUE(o.frame);
  EXPECT_EQ(o.lost_frame_seqs, (Seqs{10, 11}));
  EXPECT_TRUE(r_.pending().empty());
}

// The same distance rule decides whether an arriving frame is accepted: 1 to 32768 ahead of the
// last delivered one is newer, 0 or more than 32768 is stale. After 5, number 65535 is 65530 ahead
// and is therefore dropped.
TEST_F(FrameReassemblerTest, TellsNewerFromStaleAcrossTheWrap) {
  struct Case {
    std::uint16_t delivered;
    std::uint16_t seq;
    bool newer;
  };
  const Case cases[] = {
      {65535, 0, true},  {100, 100 + 32768, true}, {100, 100 + 32769, false},
      {100, 101, true},  {100, 100, false},        {100, 99, false},
      {0, 65535, false}, {5, 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delivered << " then " << c.seq);
    r_ = FrameReassembler();
    deliver(c.delivered);
    auto o = push(frame(c.seq, 100)[0]);
    EXPECT_EQ(o.frame.has_value(), c.newer);
    // A newer frame reports the numbers it skipped; a stale one nothing.
    const std::size_t skipped =
        c.newer ? static_cast<std::uint16_t>(c.seq - c.delivered) - 1u : 0u;
    // The cast keeps the distance in 16 bits across the wrap: from 65535 to 0 it is 1, so nothing
    // was skipped. From 100 to 32868 it is 32768, which skips 32767 numbers, of which 64 are
    // listed.
    EXPECT_EQ(o.lost_frame_seqs.size(),
              std::min<std::size_t>(skipped, MAX_LOST_PER_GAP));
    EXPECT_TRUE(r_.pending().empty());
    EXPECT_EQ(r_.last_delivered(), c.newer ? c.seq : c.delivered);
  }
}

// `before`, then `n` numbers from `first` on (wrapping), then `after`.
Seqs run(const Seqs& before, std::uint16_t first, std::size_t n,
         const Seqs& after = {}) {
  Seqs s = before;
  for (std::size_t i = 0; i < n; ++i)
    s.push_back(static_cast<std::uint16_t>(first + i));
  s.insert(s.end(), after.begin(), after.end());
  return s;
}

// Frames of which not one datagram arrived are reported once the next
// frame is delivered, each once, in wrapping order beside the frames that
// arrived in part; at most MAX_LOST_PER_GAP of one run, the ones nearest
// the delivered frame, besides the pending frames it gives up.
TEST_F(FrameReassemblerTest, ReportsFramesThatNeverArrived) {
  static_assert(MAX_LOST_PER_GAP == 64);
  // Whole and Stale both push the three datagrams of a 3,000-byte frame and differ in whether a
  // delivery is expected. Part pushes only shard 1. One pushes a 100-byte frame, which is a single
  // datagram.
  enum class Push { Whole, One, Part, Stale };
  // Push frame `seq` (whole; whole in one datagram, so that only its
  // delivery gives up frames; or one datagram of it) and expect these
  // frames reported lost.
  struct Step {
    std::uint16_t seq;
    Push push;
    Seqs lost;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  using enum Push;
  // The caps are traced from the numbers: 10 to 75 skips 11 to 74, exactly 64, while 10 to 76
  // skips 65 and leaves out 11. When 1000 is delivered with 995 to 997 listed already, the tail
  // 936 to 999 shrinks to 936 to 994, 998 and 999. The two long cases go once around the number
  // space and expect old marks to be gone: 84 lists 20 to 22 again, and 4160 lists 4096 and 4097
  // again. Number 4096 starts both a new 64-bit word of the set and a new word of its index.
  const Case cases[] = {
      {"one frame skipped", {{10, Whole, {}}, {12, Whole, {11}}}},
      {"several skipped", {{10, Whole, {}}, {14, Whole, {11, 12, 13}}}},
      {"through the wrap", {{65533, Whole, {}}, {1, Whole, {65534, 65535, 0}}}},
      {"beside a frame that arrived in part",
       {{10, Whole, {}}, {12, Part, {}}, {14, Whole, {11, 12, 13}}}},
      {"an evicted frame is not listed again",
       {{10, Whole, {}},
        {12, Part, {}},
        {13, Part, {}},
        {14, Part, {12}},
        {14, Whole, {11, 13}}}},
      {"a frame brought back and evicted again is listed again",
       {{5, Whole, {}},
        {6, Part, {}},
        {7, Part, {}},
        {8, Part, {6}},
        {6, Part, {7}},
        {9, Part, {6}},
        {9, Whole, {8}}}},
      {"a frame brought back and overtaken is listed again",
       {{5, Whole, {}},
        {6, Part, {}},
        {7, Part, {}},
        {8, Part, {6}},
        {6, Part, {7}},
        {9, Whole, {6, 8}}}},
      {"a newer pending frame waits for its own turn",
       {{10, Whole, {}}, {14, Part, {}}, {12, Whole, {11}}, {14, Whole, {13}}}},
      {"a late frame is stale, not lost twice",
       {{10, Whole, {}}, {12, Whole, {11}}, {11, Stale, {}}, {13, Whole, {}}}},
      {"before the first delivery nothing is known skipped",
       {{50, Whole, {}}, {51, Whole, {}}}},
      {"an eviction before the first delivery is remembered",
       {{10, Part, {}},
        {11, Part, {}},
        {9, Part, {10}},
        {9, Whole, {}},
        {12, Whole, {11}}}},
      {"a run as long as the cap", {{10, One, {}}, {75, One, run({}, 11, 64)}}},
      {"one more than the cap", {{10, One, {}}, {76, One, run({}, 12, 64)}}},
      {"the largest jump",
       {{100, One, {}},
        {100 + 32768, One, run({}, 32804, 64)},
        {32871, One, {32869, 32870}}}},
      {"through the wrap", {{65500, One, {}}, {200, One, run({}, 136, 64)}}},
      {"pending frames before the tail come first",
       {{10, One, {}},
        {20, Part, {}},
        {30, Part, {}},
        {1000, One, run({20, 30}, 936, 64)}}},
      {"a pending frame inside the tail is listed in its place",
       {{10, One, {}}, {990, Part, {}}, {1000, One, run({}, 936, 64)}}},
      {"numbers listed before are left out of the tail",
       {{10, One, {}},
        {995, Part, {}},
        {996, Part, {}},
        {997, Part, {995}},
        {998, Part, {996}},
        // Evicts 997 first: it is left out of the tail with 995 and 996.
        {1000, One, run({997}, 936, 59, {998, 999})}}},
      {"marks behind a jump do not outlive it",
       {{10, One, {}},
        {20, Part, {}},
        {21, Part, {}},
        {22, Part, {20}},
        {30000, One, run({21, 22}, 29936, 64)},
        {62000, One, run({}, 61936, 64)},
        {84, One, run({}, 20, 64)}}},
      {"marks across a word boundary",
       {{4000, One, {}},
        {4095, Part, {}},
        {4096, Part, {}},
        {4097, Part, {4095}},
        {4098, Part, {4096}},
        {4100, One, run({4097}, 4036, 59, {4098, 4099})},
        {36868, One, run({}, 36804, 64)},
        {3464, One, run({}, 3400, 64)},
        {4160, One, run({}, 4096, 64)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r_ = FrameReassembler();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(testing::Message() << "frame " << s.seq);
      const auto dgs = frame(s.seq, s.push == One ? 100 : 3000);
      Seqs lost;
      bool delivered = false;
      // Part covers index 1 only; the other kinds cover the whole list from index 0.
      for (std::size_t i = s.push == Part ? 1 : 0;
           i < (s.push == Part ? 2 : dgs.size()); ++i) {
        auto o = push(dgs[i]);
        EXPECT_FALSE(o.error);
        delivered |= o.frame.has_value();
        // Losses are gathered over the whole step, because the first datagram of a frame may evict
        // one frame and the last may give up others. Their order of arrival is kept for the
        // comparison.
        lost.insert(lost.end(), o.lost_frame_seqs.begin(),
                    o.lost_frame_seqs.end());
      }
      EXPECT_EQ(delivered, s.push == Whole || s.push == One);
      EXPECT_EQ(lost, s.lost);
    }
  }
}

// Two-shard frames, one shard each: every giving-up is listed, the second
// giving-up of frame 10 too.
TEST_F(FrameReassemblerTest, AFrameGivenUpTwiceIsListedTwice) {
  const Bytes shard(100, 0x42);
  const std::pair<std::uint16_t, std::uint8_t> pushes[] = {
      {10, 0}, {11, 0}, {12, 0}, {10, 1}, {13, 0}};
  Seqs lost;
  for (const auto& [seq, idx] : pushes) {
    auto o = push(datagram(seq, idx, 2, 0, false, shard));
    EXPECT_FALSE(o.frame);
    EXPECT_FALSE(o.error);
    EXPECT_LE(o.lost_frame_seqs.size(), 1u);
    // Zero stands for no loss, which is unambiguous because frame 0 is not used here. The fourth
    // push brings 10 back and evicts 11, and the fifth evicts 10 again.
    lost.push_back(o.lost_frame_seqs.empty() ? 0 : o.lost_frame_seqs[0]);
  }
  EXPECT_EQ(lost, (Seqs{0, 0, 10, 11, 10}));
  EXPECT_EQ(pending_seqs(), (Seqs{12, 13}));
}

TEST_F(FrameReassemblerTest, DeliversAStreamThroughTheWrap) {
  // The counter is wider than a frame number so that it can run past 65535: 65539 becomes frame 3,
  // the last one delivered.
  for (std::uint32_t n = 65530; n < 65540; ++n) {
    const auto seq = static_cast<std::uint16_t>(n);
    auto dgs = frame(seq, 2500, 0.3f);
    // After the reversal the parity comes first, so shards have to be stored before the data they
    // will repair is known to be missing.
    std::reverse(dgs.begin(), dgs.end());
    dgs.erase(dgs.begin() + 1);  // one data shard lost, rebuilt from parity
    std::optional<ReassembledFrame> done;
    for (const auto& d : dgs)
      if (auto o = push(d); o.frame) done = std::move(o.frame);
    ASSERT_TRUE(done) << seq;
    EXPECT_EQ(done->data, bytes_of(seq));
    EXPECT_TRUE(done->repaired);
  }
  EXPECT_EQ(r_.last_delivered(), 3);
}

// The data count, parity count and audio bit of the first datagram hold for the whole frame. A
// later datagram that differs in one of them is dropped without an error, and the pending frame
// stays as it was.
TEST_F(FrameReassemblerTest, IgnoresDatagramsThatDisagreeWithTheirFrame) {
  const Bytes shard(500, 0x11);
  struct Case {
    std::string_view name;
    Bytes other;  // same frame_seq as the pending 3-data-shard frame
  };
  // Each of these aims at shard 1, which is still empty, so storing it by mistake would show in
  // has_shard(1) and in the count.
  const Case cases[] = {
      {"data count", datagram(4, 1, 4, 0, false, shard)},
      {"parity count", datagram(4, 1, 3, 1, false, shard)},
      {"audio bit", datagram(4, 1, 3, 0, false, shard, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r_ = FrameReassembler();
    push_pending({datagram(4, 0, 3, 0, false, shard)});
    push_pending({c.other});
    const auto& f = r_.pending().at(4);
    EXPECT_EQ(f.received, 1u);
    EXPECT_FALSE(f.has_shard(1));
    // The frame still completes from its own shards.
    push_pending({datagram(4, 1, 3, 0, false, shard)});
    auto o = push(datagram(4, 2, 3, 0, false, shard));
    ASSERT_TRUE(o.frame);
    // Three shards of 500 bytes give 1,500 bytes: the unused room behind each short shard must not
    // appear in the frame.
    EXPECT_EQ(o.frame->data.size(), 1500u);
  }
}

// Parity frames cut into shards of any length, as a sender that does not
// fill its shards might: each loss within the parity is rebuilt, whichever
// shards it hits and however the length prefix falls on them.
TEST_F(FrameReassemblerTest, RebuildsFramesOfAnyShardLength) {
  struct Case {
    std::size_t shard_len;
    std::uint8_t data, parity;
    std::size_t frame_len;
    std::set<std::size_t> lost;  // data shards
  };
  const Case cases[] = {
      {1120, 3, 2, 3000, {0}},    {1120, 3, 2, 3000, {0, 2}},
      {1120, 3, 2, 3000, {1, 2}}, {600, 3, 2, 1700, {1}},
      {600, 3, 2, 1700, {0, 1}},  {5, 4, 2, 15, {0, 3}},
      {3, 4, 1, 7, {0}},          {3, 4, 1, 7, {1}},
      {10, 1, 1, 6, {0}},         {1120, 1, 3, 900, {0}},
  };
  // Each case builds the joined bytes by hand, cuts and encodes them, leaves out some data shards
  // and expects the frame back without its padding.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << " shards of " << c.shard_len
                                    << ", " << c.frame_len << " bytes");
    r_ = FrameReassembler();
    const Bytes want = pattern(c.frame_len, 9);
    // The prefix is the frame length in big-endian order, ahead of the frame bytes. With shards of
    // 3 bytes it takes all of shard 0 and the first byte of shard 1, so losing either one damages
    // the prefix too.
    Bytes cut = {static_cast<std::uint8_t>(c.frame_len >> 24),
                 static_cast<std::uint8_t>(c.frame_len >> 16),
                 static_cast<std::uint8_t>(c.frame_len >> 8),
                 static_cast<std::uint8_t>(c.frame_len)};
    cut.insert(cut.end(), want.begin(), want.end());
    ASSERT_LE(cut.size(), c.data * c.shard_len);
    // Zero padding makes all shards equally long, as the erasure code needs. For 7 bytes in four
    // shards of 3, 4 + 7 = 11 bytes are used and one is padding, which the prefix lets the
    // receiver cut off.
    cut.resize(c.data * c.shard_len, 0);
    std::vector<Bytes> shards;
    for (std::size_t i = 0; i < c.data; ++i)
      shards.emplace_back(cut.begin() + i * c.shard_len,
                          cut.begin() + (i + 1) * c.shard_len);
    const std::vector<std::span<const std::uint8_t>> views(shards.begin(),
                                                           shards.end());
    auto parity = fec::FecCodec::create(c.data, c.parity)->encode(views);
    ASSERT_TRUE(parity);
    std::vector<Bytes> dgs;
    for (std::size_t i = 0; i < c.data; ++i)
      if (!c.lost.count(i))
        dgs.push_back(datagram(40, i, c.data, c.parity, false, shards[i]));
    // Parity shards are numbered from 0 again and told apart from data shards by the is_fec
    // argument. Coming after the data, they supply what is missing, and those beyond the need are
    // stale.
    for (std::size_t j = 0; j < c.parity; ++j)
      dgs.push_back(datagram(40, j, c.data, c.parity, true, (*parity)[j]));
    std::optional<ReassembledFrame> done;
    for (const auto& d : dgs) {
      auto o = push(d);
      ASSERT_FALSE(o.error) << to_text(*o.error);
      if (o.frame) done = std::move(o.frame);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->data, want);
    EXPECT_TRUE(done->repaired);
  }
}

// The repeat carries other bytes on purpose: with equal copies the test could not tell whether the
// second one had overwritten the first.
TEST_F(FrameReassemblerTest, KeepsTheFirstCopyOfARepeatedShard) {
  push_pending({datagram(4, 0, 2, 0, false, Bytes(10, 0xAA)),
                datagram(4, 0, 2, 0, false, Bytes(10, 0xBB))});
  auto o = push(datagram(4, 1, 2, 0, false, Bytes(2, 0xCC)));
  ASSERT_TRUE(o.frame);
  Bytes want(10, 0xAA);
  want.insert(want.end(), 2, 0xCC);
  EXPECT_EQ(o.frame->data, want);
}

TEST_F(FrameReassemblerTest, TakesFrameFieldsFromTheirDatagrams) {
  auto two = fragment_frame(true, 9, 20, 17, 1, 77, pattern(1500, 1), 0.0f);
  ASSERT_TRUE(two);
  // The completing datagram names the stream; the first one the rest.
  Bytes last = *(*two)[1];
  // Byte 1 of the header holds the stream id. Changing it in the second datagram only shows that
  // the stream is taken from the completing one, and that a differing stream id is not a mismatch.
  last[1] = 4;
  push_pending({*(*two)[0]});
  auto o = push(last);
  ASSERT_TRUE(o.frame);
  EXPECT_TRUE(o.frame->is_audio);
  EXPECT_EQ(o.frame->stream_id, 4);
  EXPECT_EQ(o.frame->codec, 17);
  EXPECT_EQ(o.frame->timestamp_us, 77u);
  EXPECT_TRUE(o.frame->keyframe);  // bit 0 alone marks a key frame

  // Flags 6 have bits 1 and 2 set and bit 0 clear, so the other flag bits must not mark a key
  // frame.
  auto not_key = fragment_frame(false, 0, 21, H264, 6, 0, pattern(9, 2), 0);
  ASSERT_TRUE(not_key);
  o = push(*(*not_key)[0]);
  ASSERT_TRUE(o.frame);
  EXPECT_FALSE(o.frame->keyframe);
}

// A datagram that fails to parse must not touch the pending frames. With a valid header this one
// would have completed frame 11 and given up frame 10.
TEST_F(FrameReassemblerTest, ABadHeaderChangesNothing) {
  push_pending({frame(10, 3000)[0]});
  Bytes bad = frame(11, 100)[0];
  // Byte 7 of the header holds the codec.
  bad[7] = 4;  // unknown codec
  auto o = push(bad);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error, TransportError::protocol(WireError::unknown_codec(4)));
  EXPECT_TRUE(o.lost_frame_seqs.empty());
  // One byte less than the 16-byte header, so not even the header can be read.
  o = push(Bytes(15, 0x41));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(*o.error,
            TransportError::protocol(WireError::buffer_too_short(16, 15)));
  EXPECT_EQ(pending_seqs(), Seqs{10});
}

// Parity frames whose shards an honest sender would never produce.
TEST_F(FrameReassemblerTest, AFrameThatCannotBeCompletedIsReportedLost) {
  // Builds a shard from a big-endian length prefix and `pad` bytes of 0x5A. With pad 4 the joined
  // data is 8 bytes, so 4 is the largest length that fits: a prefix of 4 passes and 5 fails.
  const auto be32 = [](std::uint32_t v, std::size_t pad) {
    Bytes b = {static_cast<std::uint8_t>(v >> 24),
               static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    b.resize(4 + pad, 0x5A);
    return b;
  };
  struct Case {
    std::string_view name;
    std::vector<Bytes> datagrams;  // of frame 30; the last one completes it
    std::optional<TransportError> error;
    Bytes frame;  // when no error
  };
  const Case cases[] = {
      {"joined bytes shorter than the prefix",
       {datagram(30, 0, 1, 1, false, Bytes(3, 0))},
       TransportError::protocol(WireError::buffer_too_short(4, 3)),
       {}},
      // L + 4 wraps in 32 bits to 3, which would pass a narrow check.
      {"prefix near 2^32",
       {datagram(30, 0, 1, 1, false, be32(0xFFFFFFFF, 4))},
       TransportError::protocol(WireError::payload_too_large(0xFFFFFFFF, 4)),
       {}},
      {"prefix one past the shard",
       {datagram(30, 0, 1, 1, false, be32(5, 4))},
       TransportError::protocol(WireError::payload_too_large(5, 4)),
       {}},
      {"prefix exactly fills the shard",
       {datagram(30, 0, 1, 1, false, be32(4, 4))},
       std::nullopt,
       Bytes(4, 0x5A)},
      {"prefix split over one-byte shards",
       {datagram(30, 0, 5, 1, false, {0}), datagram(30, 1, 5, 1, false, {0}),
        datagram(30, 2, 5, 1, false, {0}), datagram(30, 3, 5, 1, false, {1}),
        datagram(30, 4, 5, 1, false, {0x77})},
       std::nullopt,
       Bytes{0x77}},
      {"parity shard of another length",
       {datagram(30, 0, 2, 1, true, Bytes(8, 1)),
        datagram(30, 0, 2, 1, false, Bytes(10, 2))},
       TransportError::fec(fec::FecError::shard_length_mismatch(10, 8)),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r_ = FrameReassembler();
    deliver(20);
    // In the cases with one datagram this list is empty, and the first push is already the
    // completing one.
    const std::vector<Bytes> head(c.datagrams.begin(), c.datagrams.end() - 1);
    push_pending(head);
    auto o = push(c.datagrams.back());
    if (!c.error) {
      ASSERT_TRUE(o.frame);
      EXPECT_EQ(o.frame->data, c.frame);
      continue;
    }
    EXPECT_FALSE(o.frame);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(to_text(*o.error), to_text(*c.error));
    EXPECT_EQ(o.lost_frame_seqs, Seqs{30});
    EXPECT_TRUE(r_.pending().empty());
    // A failure is no delivery. Frame 31 thus lists 21 to 29 as skipped, and 30 is left out
    // because it was listed when it failed.
    EXPECT_EQ(r_.last_delivered(), 20);
    // The next delivery lists what was skipped, but not frame 30 again.
    o = push(frame(31, 100)[0]);
    ASSERT_TRUE(o.frame);
    EXPECT_EQ(o.lost_frame_seqs, (Seqs{21, 22, 23, 24, 25, 26, 27, 28, 29}));
  }
}

TEST_F(FrameReassemblerTest, AFailedFrameIsReportedBesideTheOneItEvicted) {
  push_pending({frame(10, 3000)[0]});
  push_pending({frame(11, 3000)[0]});
  // The 2-byte shard is all the data this frame needs, but it is too short for the 4-byte prefix.
  // The eviction of 10 happens first and stands although 12 then fails; frame 11 keeps waiting,
  // since only a delivery gives up older frames.
  auto o = push(datagram(12, 0, 1, 1, false, Bytes(2, 0)));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.lost_frame_seqs, (Seqs{10, 12}));
  EXPECT_EQ(pending_seqs(), Seqs{11});
}

// Random frames, shuffled and thinned; a frame arrives whole when no more
// shards were lost than it has parity, and is reported lost otherwise.
TEST_F(FrameReassemblerTest, RandomRoundTrip) {
  // A fixed seed repeats the same stream on each run, and the trace prints it with a failure.
  const std::uint32_t seed = 20261215;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const float ratios[] = {0.0f, 0.1f, 0.3f, 0.5f};
  Seqs lost_so_far, reported;
  std::size_t delivered = 0, repaired = 0, vanished = 0;
  for (std::uint32_t n = 0; n < 300; ++n) {
    // The numbers wrap at n = 136, so both sides of the wrap are covered.
    const auto seq = static_cast<std::uint16_t>(65400 + n);
    const std::size_t len = 1 + rng() % 40000;
    const float ratio = ratios[rng() % 4];
    auto dgs = frame(seq, len, ratio);
    // Read back from a datagram, because the fragmenter turns the ratio into a number of parity
    // shards.
    const std::size_t parity = parse_media_header(dgs[0])->header.parity;
    // Shuffling before the first `drop` datagrams are skipped makes both the lost shards and the
    // order of the rest random.
    std::shuffle(dgs.begin(), dgs.end(), rng);
    // Mostly within the parity, sometimes one more than it, and now and
    // then the whole frame (never the first: it sets where counting starts).
    std::size_t drop =
        std::min<std::size_t>(dgs.size() - 1, rng() % (parity + 2));
    if (n > 0 && rng() % 20 == 0) drop = dgs.size();
    // About one datagram in twenty is pushed twice. When that is the completing one, its second
    // copy must be stale and bring no second frame.
    std::bernoulli_distribution dup(0.05);
    std::optional<ReassembledFrame> done;
    for (std::size_t i = drop; i < dgs.size(); ++i) {
      for (int copies = dup(rng) ? 2 : 1; copies > 0; --copies) {
        auto o = push(dgs[i]);
        ASSERT_FALSE(o.error);
        reported.insert(reported.end(), o.lost_frame_seqs.begin(),
                        o.lost_frame_seqs.end());
        if (!o.frame) continue;
        ASSERT_FALSE(done) << "frame " << seq << " delivered twice";
        done = std::move(o.frame);
        // By the time a frame is handed out, every older loss is reported,
        // each once.
        Seqs sorted = reported;
        // Reports do not come in frame order: an evicted frame is listed before an older one that
        // vanished and is noticed only at the next delivery. Sorting by the distance from 65400
        // restores the sending order, with 65535 at 135 and 0 at 136.
        std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) {
          return static_cast<std::uint16_t>(a - 65400) <
                 static_cast<std::uint16_t>(b - 65400);
        });
        EXPECT_EQ(sorted, lost_so_far);
      }
    }
    // A frame of which all datagrams were dropped always lands in the other branch, since it has
    // at least one shard more than its parity.
    if (drop <= parity) {
      ASSERT_TRUE(done) << "frame " << seq << " dropped " << drop;
      EXPECT_EQ(done->data, bytes_of(seq));
      ++delivered;
      repaired += done->repaired;
    } else {
      EXPECT_FALSE(done);
      // Added only after the frame's own datagrams, so that the comparison above covers older
      // frames alone.
      lost_so_far.push_back(seq);
      vanished += drop == dgs.size();
    }
  }
  // The draw exercises every path.
  EXPECT_GT(repaired, 0u);
  EXPECT_GT(lost_so_far.size(), 0u);
  EXPECT_GT(vanished, 0u);
  EXPECT_GT(delivered - repaired, 0u);
}

}  // namespace
}  // namespace core::wire
