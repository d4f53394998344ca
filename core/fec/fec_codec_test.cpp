/*
 * Exercises the codec through its public calls: creation, encoding, and rebuilding both in place
 * and into caller buffers, with the errors they return. The usual path is a codec from make(),
 * data from random_shards() and a full frame from encoded_slots(); a test then empties some slots
 * of a copy, reconstructs, and compares with the full frame. Shards and losses drawn at random
 * come from generators with fixed seeds, so a failing pattern repeats on the next run. Buffers are
 * pre-filled with 0xEE in several tests to show whether a call wrote to them.
 */
#include "core/fec/fec_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace core::fec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Slots = std::vector<std::optional<Bytes>>;

// Callers must pass a geometry that create() accepts: EXPECT_TRUE records a failure but does not
// stop, and the result is dereferenced right after.
FecCodec make(std::size_t data, std::size_t parity) {
  auto codec = FecCodec::create(data, parity);
  EXPECT_TRUE(codec) << data << "+" << parity;
  return *codec;
}

// The spans point into the vectors of `s`, so `s` must outlive them and its shards must not be
// resized meanwhile. A temporary argument works when the call using the views is in the same full
// expression, because the temporary lives until that expression ends.
std::vector<std::span<const std::uint8_t>> views(const std::vector<Bytes>& s) {
  return {s.begin(), s.end()};
}

// Takes the generator by reference so that successive calls continue one sequence instead of
// repeating the same bytes.
std::vector<Bytes> random_shards(std::size_t count, std::size_t len,
                                 std::mt19937& rng) {
  std::vector<Bytes> shards(count, Bytes(len));
  for (auto& s : shards)
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  return shards;
}

// The data shards followed by their parity, each slot filled.
Slots encoded_slots(const FecCodec& codec, const std::vector<Bytes>& data) {
  auto parity = codec.encode(views(data));
  EXPECT_TRUE(parity);
  Slots slots(data.begin(), data.end());
  // Appending in order puts parity shard j at slot data+j, the numbering reconstruct() relies on.
  for (auto& p : *parity) slots.emplace_back(std::move(p));
  return slots;
}

TEST(FecCodecTest, AcceptsOnlyGeometriesWithinTheFieldSize) {
  // Adding 1 to MAX wraps to 0, so a limit check on the plain sum would accept 1+MAX and MAX+1.
  // The other cases sit on both sides of the limit: 200+55 is 255 and passes, 200+56 is 256 and
  // fails.
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  const struct {
    std::size_t data, parity;
    bool ok;
  } cases[] = {
      {0, 5, false},   {200, 56, false}, {256, 0, false}, {0, 0, false},
      {1, MAX, false}, {MAX, 1, false},  {1, 254, true},  {255, 0, true},
      {1, 0, true},    {10, 2, true},    {200, 55, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.data << "+" << c.parity);
    auto codec = FecCodec::create(c.data, c.parity);
    // Must be an ASSERT: the branches below read either the value or the error, and the wrong one
    // would be read if the outcome were not as expected.
    ASSERT_EQ(codec.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(codec->data_shards(), c.data);
      EXPECT_EQ(codec->parity_shards(), c.parity);
    } else {
      // The error carries both arguments exactly as given, so for 1+MAX it holds MAX and not a
      // wrapped or clamped number.
      EXPECT_EQ(codec.error(),
                FecError::invalid_shard_geometry(c.data, c.parity));
    }
  }
}

TEST(FecCodecTest, ErrorTextsAreFixed) {
  const struct {
    FecError error;
    std::string text;
  } cases[] = {
      {FecError::invalid_shard_geometry(0, 5),
       "invalid shard geometry: data=0, parity=5 (must satisfy data>=1, "
       "data+parity<=255)"},
      {FecError::shard_length_mismatch(10, 9),
       "shard length mismatch: expected 10, got 9"},
      {FecError::insufficient_shards(2, 3),
       "insufficient shards for recovery: received 2, need at least 3"},
      {FecError::singular_matrix(), "singular decoding matrix"},
  };
  // Argument order shows in the text: shard_length_mismatch(10, 9) prints the expected length
  // first and the received one second.
  for (const auto& c : cases) EXPECT_EQ(to_text(c.error), c.text);
}

// Parity bytes other implementations of the same code must reproduce.
TEST(FecCodecTest, ParityMatchesTheCauchyConstruction) {
  // 2+1: the matrix row is [8E F4], seen through unit shards.
  const FecCodec two = make(2, 1);
  // The coefficients are inv(2 XOR 0) = inv(2) = 8E and inv(2 XOR 1) = inv(3) = F4. First parity
  // byte: 8E*01 XOR F4*03 = 8E XOR 01 = 8F, as F4 is the inverse of 03. Second: 8E*02 XOR F4*04 =
  // 01 XOR F7 = F6.
  const std::vector<Bytes> data = {{0x01, 0x02}, {0x03, 0x04}};
  EXPECT_EQ(two.encode(views(data))->at(0), (Bytes{0x8F, 0xF6}));
  const std::vector<Bytes> units = {{0x01, 0x00}, {0x00, 0x01}};
  // At each byte position one shard holds 1 and the other 0, so the parity byte is the bare
  // coefficient of that shard.
  EXPECT_EQ(two.encode(views(units))->at(0), (Bytes{0x8E, 0xF4}));

  // 1+1: M = [01], so parity repeats the data.
  const std::vector<Bytes> one = {{0x00, 0x7F, 0xFF, 0x10}};
  // The single coefficient is inv(1 XOR 0) = inv(1) = 1, and multiplying by 1 changes nothing.
  EXPECT_EQ(make(1, 1).encode(views(one))->at(0), one[0]);

  // 5+3: rows A7 47 BA 7A 01 / 7A BA 47 A7 8E / BA 7A A7 47 F4.
  std::vector<Bytes> five(5, Bytes(4));
  // Gives each shard different bytes by formula, so the vector can be rebuilt without a random
  // generator: shard 2, byte 3 is 2*37 + 3*11 + 1 = 108. In the matrix above, row 0, column 4 is
  // inv(5 XOR 4) = inv(1) = 01.
  for (std::size_t k = 0; k < 5; ++k)
    for (std::size_t i = 0; i < 4; ++i)
      five[k][i] = static_cast<std::uint8_t>((k * 37 + i * 11 + 1) & 0xFF);
  const std::vector<Bytes> want = {{0x9D, 0xF3, 0x5B, 0x32},
                                   {0x49, 0x2E, 0x5A, 0x93},
                                   {0x38, 0x4B, 0x15, 0xC1}};
  EXPECT_EQ(*make(5, 3).encode(views(five)), want);
}

TEST(FecCodecTest, EncodeChecksCountAndLengths) {
  const FecCodec codec = make(2, 3);
  // The count is right for 2+3, so the call gets as far as the length check; 10 is the length of
  // the first shard, 9 that of the offending one.
  const std::vector<Bytes> uneven = {Bytes(10), Bytes(9)};
  EXPECT_EQ(codec.encode(views(uneven)).error(),
            FecError::shard_length_mismatch(10, 9));
  // The error reports the three shards given, not the two the codec was made for, next to the
  // codec's own parity of 3.
  const std::vector<Bytes> three = {Bytes(4), Bytes(4), Bytes(4)};
  EXPECT_EQ(codec.encode(views(three)).error(),
            FecError::invalid_shard_geometry(3, 3));
  EXPECT_EQ(codec.encode({}).error(), FecError::invalid_shard_geometry(0, 3));

  // Zero-length shards are valid input and give three parity shards of length zero, not an error.
  const std::vector<Bytes> empty = {Bytes(), Bytes()};
  auto parity = codec.encode(views(empty));
  ASSERT_TRUE(parity);
  EXPECT_EQ(*parity, std::vector<Bytes>(3));

  std::mt19937 rng(1);
  // Without parity, encoding succeeds and returns an empty list.
  EXPECT_EQ(make(4, 0).encode(views(random_shards(4, 8, rng)))->size(), 0u);
}

TEST(FecCodecTest, EncodeIntoBuffersGivesTheSameParity) {
  std::mt19937 rng(3);
  const FecCodec codec = make(7, 4);
  const auto data = random_shards(7, 1120, rng);
  const auto want = *codec.encode(views(data));

  // The 0xEE fill proves that encode() overwrites the buffers: if it only XORed parity into what
  // they held, the result would differ from `want`.
  std::vector<Bytes> out(4, Bytes(1120, 0xEE));
  std::vector<std::span<std::uint8_t>> bufs(out.begin(), out.end());
  ASSERT_TRUE(codec.encode(views(data), bufs));
  EXPECT_EQ(out, want);

  // Refused buffers are left as they were.
  std::vector<Bytes> fresh(5, Bytes(1120, 0xEE));
  std::vector<std::span<std::uint8_t>> five(fresh.begin(), fresh.end());
  EXPECT_EQ(codec.encode(views(data), five).error(),
            FecError::invalid_shard_geometry(7, 5));
  // The views must be taken after the resize, since a span keeps the length it was built with. The
  // short buffer is the last of the four, so checking lengths while writing would already have
  // changed the first three.
  fresh[3].resize(1119, 0xEE);
  std::vector<std::span<std::uint8_t>> short_one(fresh.begin(),
                                                 fresh.begin() + 4);
  EXPECT_EQ(codec.encode(views(data), short_one).error(),
            FecError::shard_length_mismatch(1120, 1119));
  for (const auto& f : fresh)
    for (std::uint8_t b : f) ASSERT_EQ(b, 0xEE);
}

// Runs the overload that writes into caller buffers on `slots`, with one
// buffer of `len` bytes (pre-filled with 0xEE) per missing data shard; returns
// its result and the buffers.
struct IntoResult {
  Expected<void, FecError> result;
  std::vector<Bytes> out;
};
// `len` is used as given and not compared with the slots, which lets a test choose buffers that
// fit or do not fit.
IntoResult reconstruct_into(const FecCodec& codec, const Slots& slots,
                            std::size_t len) {
  std::vector<std::optional<std::span<const std::uint8_t>>> in;
  IntoResult r;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Starts as nullopt, so `in` keeps the same indices as `slots` even where a shard is missing.
    // A missing parity slot stays nullopt and gets no buffer.
    in.emplace_back();
    if (slots[i])
      in.back().emplace(*slots[i]);
    else if (i < codec.data_shards())
      r.out.emplace_back(len, 0xEE);
  }
  // Built once the loop has added the last buffer, so the number of views equals the number of
  // missing data slots and their order follows the slot order.
  const std::vector<std::span<std::uint8_t>> out(r.out.begin(), r.out.end());
  r.result = codec.reconstruct(in, out);
  return r;
}

// Every loss pattern of small geometries: any `data` shards rebuild the rest
// byte for byte; fewer fail and leave the slots as they were.
TEST(FecCodecTest, EveryLossPatternWithinParityRecovers) {
  std::mt19937 rng(11);
  const std::size_t geometries[][2] = {{1, 1}, {1, 3}, {2, 1}, {3, 2},
                                       {4, 4}, {5, 3}, {8, 5}};
  for (const auto& g : geometries) {
    const std::size_t data = g[0], parity = g[1], total = data + parity;
    const FecCodec codec = make(data, parity);
    const Slots full = encoded_slots(codec, random_shards(data, 37, rng));
    // Bit i of the mask means slot i is present. For 3+2, mask 10110 keeps slots 1, 2 and 4: three
    // shards, just enough to rebuild slots 0 and 3. The largest geometry, 8+5, runs 2^13 = 8192
    // masks, so a larger one added here doubles the work with each shard.
    for (unsigned mask = 0; mask < (1u << total); ++mask) {
      SCOPED_TRACE(testing::Message()
                   << data << "+" << parity << " present " << std::hex << mask);
      Slots slots = full;
      std::size_t present = 0;
      for (std::size_t i = 0; i < total; ++i) {
        if (mask & (1u << i))
          ++present;
        else
          slots[i].reset();
      }
      const Slots before = slots;
      // Has to run before the in-place call below, which fills the missing data slots; afterwards
      // there would be nothing left to rebuild into buffers.
      const IntoResult into = reconstruct_into(codec, slots, 37);
      auto result = codec.reconstruct(slots);
      ASSERT_EQ(into.result.has_value(), result.has_value());
      if (!result) {
        ASSERT_EQ(into.result.error(), result.error());
      }
      // `present` counts data and parity alike, because any `data` of the shards suffice.
      if (present >= data) {
        ASSERT_TRUE(result) << to_text(result.error());
        for (std::size_t i = 0; i < data; ++i) ASSERT_EQ(slots[i], full[i]);
        for (std::size_t i = data; i < total; ++i)
          ASSERT_EQ(slots[i], before[i]);  // parity is never filled in
        // `t` moves on only at a missing data slot, which pairs the buffers with the gaps in
        // ascending order: with slots 0 and 3 lost, out[0] is slot 0 and out[1] is slot 3.
        for (std::size_t i = 0, t = 0; i < data; ++i)
          if (!before[i]) {
            ASSERT_EQ(into.out[t++], *slots[i]);
          }
      } else {
        // Fewer than `data` shards means at least one data shard is missing, so the early success
        // for complete data cannot apply here. Mask 0 is included and reports 0 received.
        ASSERT_EQ(result.error(), FecError::insufficient_shards(present, data));
        ASSERT_EQ(slots, before);
        for (const auto& o : into.out) ASSERT_EQ(o, Bytes(37, 0xEE));
      }
    }
  }
}

// Large geometries with as many data shards lost as there is parity, and
// lengths that do not fill a vector register.
TEST(FecCodecTest, RebuildsWorstCaseLossInLargeGeometries) {
  std::mt19937 rng(99);
  // Columns are data, parity and length. Several rows reach the limit of 255 shards, 255+0 has
  // nothing to lose, and 10+2 is run with zero-length shards.
  const std::size_t cases[][3] = {
      {200, 54, 1120}, {254, 1, 1120}, {1, 254, 1120}, {128, 127, 33},
      {50, 10, 1},     {255, 0, 16},   {10, 2, 0},
  };
  for (const auto& c : cases) {
    const std::size_t data = c[0], parity = c[1], len = c[2];
    SCOPED_TRACE(testing::Message() << data << "+" << parity << " x " << len);
    const FecCodec codec = make(data, parity);
    const Slots full = encoded_slots(codec, random_shards(data, len, rng));
    for (int round = 0; round < 3; ++round) {
      Slots slots = full;
      // Shuffling a list of the indices and taking its front gives distinct shards, so exactly
      // `lost` are removed; independent random draws could repeat one.
      std::vector<std::size_t> order(data);
      for (std::size_t i = 0; i < data; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      // Bounded by both numbers: 1+254 can lose just its one data shard, and 255+0 can lose none.
      const std::size_t lost = std::min(data, parity);
      for (std::size_t i = 0; i < lost; ++i) slots[order[i]].reset();
      ASSERT_TRUE(codec.reconstruct(slots));
      // The whole frame can be compared because only data shards were removed; the parity slots
      // are still filled.
      ASSERT_TRUE(slots == full) << "round " << round;
    }
  }
}

// A codec on any kernel gives the scalar codec's parity and rebuilds the
// worst loss.
TEST(FecCodecTest, EveryKernelGivesTheSameCode) {
  std::mt19937 rng(5);
  const std::size_t cases[][3] = {{10, 2, 1120}, {200, 54, 1120}, {3, 2, 77}};
  for (const auto& c : cases) {
    const std::size_t data = c[0], parity = c[1], len = c[2];
    const auto shards = random_shards(data, len, rng);
    // Reference for the other kernels: they must match its parity, not merely rebuild their own
    // output, or shards encoded on one kernel could not be decoded on another.
    const auto scalar = FecCodec::create(data, parity, GfKernel::Scalar);
    ASSERT_TRUE(scalar);
    const Slots want = encoded_slots(*scalar, shards);
    for (GfKernel kernel : gf_available_kernels()) {
      SCOPED_TRACE(testing::Message() << data << "+" << parity << " kernel "
                                      << static_cast<int>(kernel));
      const auto codec = FecCodec::create(data, parity, kernel);
      ASSERT_TRUE(codec);
      Slots slots = encoded_slots(*codec, shards);
      ASSERT_TRUE(slots == want);
      // Spreads the losses over the data shards: 10+2 loses 0 and 5. The indices are distinct as
      // long as data is at least parity, which holds for these cases. As many shards go as there
      // is parity, so decoding needs every parity shard.
      for (std::size_t i = 0; i < parity; ++i) slots[i * data / parity].reset();
      ASSERT_TRUE(codec->reconstruct(slots));
      EXPECT_TRUE(slots == want);
    }
  }
}

// The geometries the codec is tuned for and lengths off every vector width,
// with shards, parity and rebuilt buffers at odd addresses: every kernel
// gives the scalar codec's parity and rebuilds every loss pattern exactly,
// including losses lighter than the parity, where only the first `data`
// shards received are read.
TEST(FecCodecTest, EveryKernelMatchesTheScalarCodecAcrossShapes) {
  const struct {
    std::size_t data, parity, len, offset;
  } shapes[] = {
      {10, 2, 1120, 0},  {10, 2, 1119, 3}, {50, 10, 1120, 1}, {50, 10, 33, 0},
      {200, 54, 257, 5}, {13, 5, 17, 7},   {3, 2, 1, 1},
  };
  std::mt19937 rng(42);
  for (const auto& c : shapes) {
    const std::size_t total = c.data + c.parity;
    // Every shard `offset` bytes past a multiple of `stride`.
    const std::size_t stride = c.len + 64;
    // One block holds data and parity. The gap of 64 bytes per stride exceeds the largest offset,
    // 7, so shards never overlap or run past the end. It must not be resized once spans point into
    // it.
    Bytes arena(total * stride + 64);
    for (auto& b : arena) b = static_cast<std::uint8_t>(rng());
    std::vector<std::span<const std::uint8_t>> data;
    for (std::size_t i = 0; i < c.data; ++i)
      data.emplace_back(arena.data() + i * stride + c.offset, c.len);
    const auto scalar = FecCodec::create(c.data, c.parity, GfKernel::Scalar);
    ASSERT_TRUE(scalar);
    const auto want = scalar->encode(data);
    ASSERT_TRUE(want);

    // Lost data shards: the worst loss spread over the frame, the first and
    // the last ones, and one data shard with one parity shard.
    const std::size_t worst = std::min(c.data, c.parity);
    std::vector<std::vector<std::size_t>> losses(3);
    // For 10+2 this gives the sets {0, 5}, {0, 1} and {8, 9}, two losses each.
    for (std::size_t t = 0; t < worst; ++t) {
      losses[0].push_back(t * c.data / worst);
      losses[1].push_back(t);
      losses[2].push_back(c.data - worst + t);
    }
    // Index c.data is the first parity shard. For 10+2 the set is {5, 10}, leaving exactly ten
    // shards; for 50+10 it leaves 58, more than the 50 needed.
    losses.push_back({c.data / 2, c.data});

    for (GfKernel kernel : gf_available_kernels()) {
      if (kernel == GfKernel::Scalar) continue;  // the reference
      SCOPED_TRACE(testing::Message()
                   << c.data << "+" << c.parity << " x " << c.len << " at +"
                   << c.offset << " kernel " << static_cast<int>(kernel));
      const auto codec = FecCodec::create(c.data, c.parity, kernel);
      ASSERT_TRUE(codec);
      // Parity goes into the arena right behind the data, so slot i can later be read at i *
      // stride whether it is data or parity. Encoding must therefore come before the
      // reconstructions below.
      std::vector<std::span<std::uint8_t>> parity;
      for (std::size_t j = 0; j < c.parity; ++j)
        parity.emplace_back(arena.data() + (c.data + j) * stride + c.offset,
                            c.len);
      ASSERT_TRUE(codec->encode(data, parity));
      for (std::size_t j = 0; j < c.parity; ++j)
        ASSERT_TRUE(
            std::equal(parity[j].begin(), parity[j].end(), want->at(j).begin()))
            << "parity " << j;

      for (const auto& lost : losses) {
        std::vector<std::optional<std::span<const std::uint8_t>>> slots;
        for (std::size_t i = 0; i < total; ++i)
          slots.emplace_back(std::span<const std::uint8_t>(
              arena.data() + i * stride + c.offset, c.len));
        // Counts the lost data shards only, since a lost parity shard gets no output buffer: the
        // set {5, 10} of 10+2 needs one.
        std::size_t lost_data = 0;
        for (std::size_t i : lost) {
          slots[i].reset();
          lost_data += i < c.data;
        }
        // Separate from the arena because the outputs must not overlap the slots. The lost shards
        // keep their bytes in the arena, where `data` still views them for the comparison.
        Bytes out_arena(lost_data * stride + 64, 0xEE);
        std::vector<std::span<std::uint8_t>> out;
        for (std::size_t t = 0; t < lost_data; ++t)
          out.emplace_back(out_arena.data() + t * stride + c.offset, c.len);
        ASSERT_TRUE(codec->reconstruct(slots, out)) << "lost " << lost[0];
        for (std::size_t t = 0, i = 0; i < c.data; ++i) {
          // Skipping filled slots before `t` is raised keeps out[t] matched to the t-th missing
          // data shard.
          if (slots[i]) continue;
          ASSERT_TRUE(std::equal(out[t].begin(), out[t].end(), data[i].begin()))
              << "shard " << i << ", lost from " << lost[0];
          ++t;
        }
      }
    }
  }
}

TEST(FecCodecTest, ReconstructChecksSlotsBeforeCounting) {
  std::mt19937 rng(5);
  const FecCodec codec = make(3, 2);
  const Slots full = encoded_slots(codec, random_shards(3, 6, rng));

  Slots slots = full;
  // Leaves four slots for a 3+2 codec. The error names the codec's geometry, not the count given.
  slots.pop_back();
  EXPECT_EQ(codec.reconstruct(slots).error(),
            FecError::invalid_shard_geometry(3, 2));

  // A parity shard of another length is reported before the shortage.
  slots = full;
  // Slots 0, 3 and 4 remain filled. Slot 0 sets the length to 6, so the enlarged slot 4 is
  // reported with 7.
  slots[1].reset();
  slots[2].reset();
  slots[4]->push_back(0);
  EXPECT_EQ(codec.reconstruct(slots).error(),
            FecError::shard_length_mismatch(6, 7));

  // The first filled slot sets the length, even when it is parity.
  slots = full;
  // Slot 2 is now the first filled one and has 5 bytes, so slot 3, which still has its correct 6,
  // is reported as the mismatch.
  slots[0].reset();
  slots[1].reset();
  slots[2]->pop_back();
  const Slots before = slots;
  EXPECT_EQ(codec.reconstruct(slots).error(),
            FecError::shard_length_mismatch(5, 6));
  EXPECT_EQ(slots, before);

  EXPECT_EQ(reconstruct_into(codec, before, 6).result.error(),
            FecError::shard_length_mismatch(5, 6));
  slots = full;
  slots[1].reset();
  slots[2].reset();
  slots[4]->push_back(0);
  // The buffer of 6 bytes per missing shard agrees with slot 0, so the reported 7 can come only
  // from slot 4.
  EXPECT_EQ(reconstruct_into(codec, slots, 6).result.error(),
            FecError::shard_length_mismatch(6, 7));

  // With every data shard present nothing is checked or touched.
  slots = full;
  // Only parity is damaged: slot 3 is gone and slot 4 has a single byte, which would be a length
  // mismatch if a data shard were missing too.
  slots[3].reset();
  slots[4] = Bytes(1);
  const Slots untouched = slots;
  EXPECT_TRUE(codec.reconstruct(slots));
  EXPECT_EQ(slots, untouched);
  // No data shard is missing, so the helper passes zero buffers, the count this overload requires
  // here.
  EXPECT_TRUE(reconstruct_into(codec, slots, 6).result);
}

// Output buffers: one per missing data shard, each as long as the shards;
// on any failure none is written.
TEST(FecCodecTest, ReconstructIntoBuffersChecksThem) {
  std::mt19937 rng(6);
  const FecCodec codec = make(3, 2);
  const Slots full = encoded_slots(codec, random_shards(3, 6, rng));
  std::vector<std::optional<std::span<const std::uint8_t>>> in(full.begin(),
                                                               full.end());
  // With slots 0 and 2 missing, two buffers are required; three are prepared so that the calls
  // below can pass one too few and one too many.
  in[0].reset();
  in[2].reset();
  std::vector<Bytes> bufs(3, Bytes(6, 0xEE));
  const std::vector<std::span<std::uint8_t>> out(bufs.begin(), bufs.end());
  using Out = std::span<const std::span<std::uint8_t>>;

  EXPECT_EQ(codec.reconstruct(in, Out(out).first(1)).error(),
            FecError::invalid_shard_geometry(2, 1));
  EXPECT_EQ(codec.reconstruct(in, out).error(),
            FecError::invalid_shard_geometry(2, 3));
  // The buffer count is checked even when nothing is missing.
  const std::vector<std::optional<std::span<const std::uint8_t>>> all(
      full.begin(), full.end());
  EXPECT_EQ(codec.reconstruct(all, Out(out).first(1)).error(),
            FecError::invalid_shard_geometry(0, 1));
  // The slot count is checked before the buffer count: zero slots with zero buffers still fails,
  // with the codec's own geometry.
  EXPECT_EQ(codec.reconstruct({}, Out()).error(),  // no slots at all
            FecError::invalid_shard_geometry(3, 2));

  // The first buffer still fits and the second is one byte short, so finding bufs[0] unchanged
  // shows that lengths are checked before anything is written.
  bufs[1].pop_back();
  const std::vector<std::span<std::uint8_t>> short_out(bufs.begin(),
                                                       bufs.begin() + 2);
  EXPECT_EQ(codec.reconstruct(in, short_out).error(),
            FecError::shard_length_mismatch(6, 5));
  EXPECT_EQ(bufs[0], Bytes(6, 0xEE));

  bufs[1].push_back(0xEE);
  const std::vector<std::span<std::uint8_t>> good(bufs.begin(),
                                                  bufs.begin() + 2);
  ASSERT_TRUE(codec.reconstruct(in, good));
  // The second buffer receives slot 2, not slot 1: buffers follow the order of the missing shards,
  // not their indices.
  EXPECT_EQ(bufs[0], *full[0]);
  EXPECT_EQ(bufs[1], *full[2]);
}

// More loss patterns than the cache holds, each seen more than once.
TEST(FecCodecTest, RebuildsCorrectlyAcrossManyRepeatedPatterns) {
  std::mt19937 rng(21);
  const FecCodec codec = make(12, 4);
  const Slots full = encoded_slots(codec, random_shards(12, 64, rng));
  std::vector<std::vector<std::size_t>> patterns;
  // Takes the 66 pairs a < b of the 12 data shards and adds one lost parity shard, 15, 14 or 13
  // depending on b; for b = 4 it is 15 - 1 = 14. Three losses stay within the parity of 4.
  for (std::size_t a = 0; a < 12; ++a)
    for (std::size_t b = a + 1; b < 12; ++b)
      patterns.push_back({a, b, 15 - b % 3});
  // Later passes ask for the same patterns again after many others, so decoding matrices that were
  // reused and ones that had to be rebuilt must both give the right bytes.
  for (int pass = 0; pass < 3; ++pass) {
    for (const auto& p : patterns) {
      Slots slots = full;
      for (std::size_t i : p) slots[i].reset();
      ASSERT_TRUE(codec.reconstruct(slots));
      // Compares the 12 data slots only, because the lost parity slot stays nullopt.
      ASSERT_TRUE(std::equal(slots.begin(), slots.begin() + 12, full.begin()))
          << "lost " << p[0] << ", " << p[1] << ", " << p[2];
    }
  }
}

// Receive tasks of several phones may share one codec or copies of it.
TEST(FecCodecTest, SharedCodecRebuildsFromManyThreads) {
  const FecCodec codec = make(20, 6);
  std::mt19937 rng(8);
  const Slots full = encoded_slots(codec, random_shards(20, 256, rng));
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    // `t` is captured by value since the loop changes it while threads run. The copy of the codec
    // is made here, before the thread starts, and shares its cache with the original.
    threads.emplace_back([&, t, copy = codec] {
      // Each thread needs its own generator, as a shared one would be changed from several threads
      // at once.
      std::mt19937 local(static_cast<unsigned>(t));
      for (int round = 0; round < 60; ++round) {
        Slots slots = full;
        // Draws may repeat a slot, so thread t loses at most 1 + t of the 26. The last thread
        // reaches 6, the parity count, so a rebuild is possible in every round.
        for (int lost = 0; lost < 1 + t; ++lost) slots[local() % 26].reset();
        const FecCodec& use = (round % 2) ? copy : codec;
        // Each thread increments only its own element of a vector that is never resized, so the
        // counters need no lock.
        if (!use.reconstruct(slots) ||
            !std::equal(slots.begin(), slots.begin() + 20, full.begin()))
          ++failures[t];
      }
    });
  }
  // The threads hold references to locals of this test and write `failures`, so they must finish
  // before the counts are read and the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
}

}  // namespace
}  // namespace core::fec
