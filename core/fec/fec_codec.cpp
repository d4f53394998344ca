#include "core/fec/fec_codec.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <utility>

#include "core/common/poison_lock.h"
#include "core/fec/gf256.h"

namespace core::fec {

namespace {

constexpr std::size_t MAX_SHARDS = 255;

// Decoding matrices kept per codec; a stream's losses repeat few patterns.
constexpr std::size_t DECODE_CACHE_CAPACITY = 32;

// The set of slots a decode reads (the first `data` filled ones), one bit per
// slot. It fixes the decoding matrix, so it keys the cache.
using PatternKey = std::array<std::uint64_t, 4>;

// Inline, where std::array's == calls memcmp.
bool same_key(const PatternKey& a, const PatternKey& b) {
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// How to rebuild the lost data shards of one loss pattern.
struct DecodePlan {
  std::vector<std::size_t> sources;  // slots read, ascending; `data` of them
  std::vector<std::size_t> missing;  // lost data shards, ascending
  // missing.size() rows of `data` coefficients, one per source: the rows of
  // the inverse decoding matrix that belong to the missing shards.
  std::optional<GfRows> rows;
};

struct CacheEntry {
  PatternKey key;
  std::shared_ptr<const DecodePlan> plan;
  std::uint64_t last_use;
};

struct DecodeCache {
  std::vector<CacheEntry> entries;
  std::uint64_t clock = 0;
};

std::uint64_t next_codec_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The plan this thread decoded with last. A stream's frames mostly lose
// shards the same way, and a hit here takes no lock and no reference count,
// which at small geometries cost as much as the arithmetic.
struct LastPlan {
  std::uint64_t codec_id = 0;
  PatternKey key{};
  std::shared_ptr<const DecodePlan> plan;
};
thread_local LastPlan t_last_plan;

}  // namespace

struct FecCodec::State {
  State(std::size_t d, std::size_t p) : data(d), parity(p) {}

  // Tells this codec's plans apart from those of codecs built before it.
  const std::uint64_t id = next_codec_id();
  std::size_t data;
  std::size_t parity;
  std::vector<std::uint8_t> matrix;  // parity x data, row-major
  GfKernel kernel = gf_best_kernel();
  std::optional<GfRows> encoder;  // `matrix` laid out for `kernel`
  Mutex<DecodeCache> cache;
};

namespace {

// Builds the plan for the slots in `sources` (data shards first, then
// parity). The decoding matrix is the identity on the data shards still
// present, so only the square block of parity rows x missing columns needs
// inverting; the full inverse's rows for the missing shards follow from it.
Expected<std::shared_ptr<const DecodePlan>, FecError> build_plan(
    std::size_t data, const std::vector<std::uint8_t>& matrix,
    std::vector<std::size_t> sources, GfKernel kernel) {
  auto plan = std::make_shared<DecodePlan>();
  std::vector<std::size_t> present;  // data shards among the sources
  std::vector<std::size_t> used;     // parity rows among the sources
  for (std::size_t s : sources) {
    if (s < data)
      present.push_back(s);
    else
      used.push_back(s - data);
  }
  for (std::size_t u = 0, p = 0; u < data; ++u) {
    if (p < present.size() && present[p] == u)
      ++p;
    else
      plan->missing.push_back(u);
  }
  const std::size_t lost = plan->missing.size();  // == used.size()
  const std::size_t kept = present.size();

  std::vector<std::uint8_t> block(lost * lost);
  for (std::size_t i = 0; i < lost; ++i)
    for (std::size_t t = 0; t < lost; ++t)
      block[i * lost + t] = matrix[used[i] * data + plan->missing[t]];
  if (!gf_invert_matrix(block, lost))
    return unexpected(FecError::singular_matrix());

  // Lost shards = block^-1 x (used parity + parity rows on the kept shards
  // x kept shards); the second term's coefficients are block^-1 times those
  // parity rows.
  std::vector<std::uint8_t> rows(lost * data, 0);
  std::vector<std::uint8_t> kept_cols(lost * kept);
  for (std::size_t i = 0; i < lost; ++i)
    for (std::size_t s = 0; s < kept; ++s)
      kept_cols[i * kept + s] = matrix[used[i] * data + present[s]];
  std::vector<const std::uint8_t*> src(lost);
  std::vector<std::uint8_t*> dst(lost);
  for (std::size_t i = 0; i < lost; ++i) {
    src[i] = kept_cols.data() + i * kept;
    dst[i] = rows.data() + i * data;
  }
  gf_dot_rows(kernel, block.data(), lost, src.data(), lost, dst.data(), kept);
  for (std::size_t t = 0; t < lost; ++t)
    std::copy_n(block.data() + t * lost, lost, dst[t] + kept);
  plan->rows.emplace(kernel, rows, data, lost);

  plan->sources = std::move(sources);
  return std::shared_ptr<const DecodePlan>(std::move(plan));
}

std::shared_ptr<const DecodePlan> find_plan(DecodeCache& cache,
                                            const PatternKey& key) {
  for (CacheEntry& e : cache.entries) {
    if (e.key == key) {
      e.last_use = ++cache.clock;
      return e.plan;
    }
  }
  return nullptr;
}

// Keeps `plan` unless another decode stored one for `key` meanwhile; when
// full, replaces the entry used longest ago.
void store_plan(DecodeCache& cache, const PatternKey& key,
                std::shared_ptr<const DecodePlan> plan) {
  if (find_plan(cache, key)) return;
  CacheEntry entry{key, std::move(plan), ++cache.clock};
  if (cache.entries.size() < DECODE_CACHE_CAPACITY) {
    cache.entries.push_back(std::move(entry));
    return;
  }
  auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                 [](const CacheEntry& a, const CacheEntry& b) {
                                   return a.last_use < b.last_use;
                                 });
  *oldest = std::move(entry);
}

}  // namespace

FecCodec::FecCodec(std::shared_ptr<State> state) : state_(std::move(state)) {}

Expected<FecCodec, FecError> FecCodec::create(std::size_t data,
                                              std::size_t parity) {
  return create(data, parity, gf_best_kernel());
}

Expected<FecCodec, FecError> FecCodec::create(std::size_t data,
                                              std::size_t parity,
                                              GfKernel kernel) {
  // Written so that no sum can wrap.
  if (data == 0 || data > MAX_SHARDS || parity > MAX_SHARDS - data)
    return unexpected(FecError::invalid_shard_geometry(data, parity));
  auto state = std::make_shared<State>(data, parity);
  const auto& available = gf_available_kernels();
  state->kernel =
      std::find(available.begin(), available.end(), kernel) != available.end()
          ? kernel
          : GfKernel::Scalar;
  state->matrix.resize(parity * data);
  for (std::size_t j = 0; j < parity; ++j)
    for (std::size_t k = 0; k < data; ++k)
      state->matrix[j * data + k] =
          gf_inv(static_cast<std::uint8_t>((data + j) ^ k));
  state->encoder.emplace(state->kernel, state->matrix, data, parity);
  return FecCodec(std::move(state));
}

std::size_t FecCodec::data_shards() const { return state_->data; }
std::size_t FecCodec::parity_shards() const { return state_->parity; }

Expected<std::vector<std::vector<std::uint8_t>>, FecError> FecCodec::encode(
    std::span<const std::span<const std::uint8_t>> data) const {
  const std::size_t len = data.empty() ? 0 : data.front().size();
  std::vector<std::vector<std::uint8_t>> parity(state_->parity);
  std::vector<std::span<std::uint8_t>> out;
  out.reserve(parity.size());
  for (auto& p : parity) {
    p.resize(len);
    out.emplace_back(p);
  }
  auto done = encode(data, out);
  if (!done) return unexpected(done.error());
  return parity;
}

Expected<void, FecError> FecCodec::encode(
    std::span<const std::span<const std::uint8_t>> data,
    std::span<const std::span<std::uint8_t>> parity) const {
  const State& s = *state_;
  if (data.size() != s.data)
    return unexpected(FecError::invalid_shard_geometry(data.size(), s.parity));
  const std::size_t len = data.front().size();
  std::array<const std::uint8_t*, MAX_SHARDS> src;
  for (std::size_t k = 0; k < s.data; ++k) {
    if (data[k].size() != len)
      return unexpected(FecError::shard_length_mismatch(len, data[k].size()));
    src[k] = data[k].data();
  }
  if (parity.size() != s.parity)
    return unexpected(FecError::invalid_shard_geometry(s.data, parity.size()));
  std::array<std::uint8_t*, MAX_SHARDS> dst;
  for (std::size_t j = 0; j < s.parity; ++j) {
    if (parity[j].size() != len)
      return unexpected(FecError::shard_length_mismatch(len, parity[j].size()));
    dst[j] = parity[j].data();
  }
  gf_dot_rows(*s.encoder, src.data(), dst.data(), len);
  return {};
}

Expected<void, FecError> FecCodec::reconstruct(
    std::vector<std::optional<std::vector<std::uint8_t>>>& shards) const {
  const State& s = *state_;
  if (shards.size() != s.data + s.parity)
    return unexpected(FecError::invalid_shard_geometry(s.data, s.parity));
  std::vector<std::optional<std::span<const std::uint8_t>>> views;
  views.reserve(shards.size());
  std::optional<std::size_t> len;
  for (const auto& slot : shards) {
    views.emplace_back();
    if (!slot) continue;
    views.back().emplace(*slot);
    if (!len) len = slot->size();
  }
  std::vector<std::vector<std::uint8_t>> rebuilt;
  std::vector<std::span<std::uint8_t>> out;
  for (std::size_t i = 0; i < s.data; ++i) {
    if (shards[i]) continue;
    rebuilt.emplace_back(len.value_or(0));
  }
  out.assign(rebuilt.begin(), rebuilt.end());
  auto done = reconstruct(views, out);
  if (!done) return done;
  for (std::size_t i = 0, t = 0; i < s.data; ++i)
    if (!shards[i]) shards[i] = std::move(rebuilt[t++]);
  return {};
}

Expected<void, FecError> FecCodec::reconstruct(
    std::span<const std::optional<std::span<const std::uint8_t>>> shards,
    std::span<const std::span<std::uint8_t>> missing) const {
  State& s = *state_;
  if (shards.size() != s.data + s.parity)
    return unexpected(FecError::invalid_shard_geometry(s.data, s.parity));

  // One pass over the slots gathers all the checks need and the sources a
  // decode reads (the first `data` filled slots); the checks then run in
  // their documented order. At small geometries the passes over the slots
  // cost a good part of a decode.
  std::size_t len = 0;                 // of the first filled slot
  std::optional<std::size_t> odd_len;  // of the first one that differs
  std::size_t filled = 0;
  std::array<const std::uint8_t*, MAX_SHARDS> src;
  // The slots read, kept as a bit set until a plan has to be built. Each
  // word is built in a register: setting bits in the array itself chains
  // every slot's store to the next slot's load.
  PatternKey key{};
  for (std::size_t w = 0; w * 64 < shards.size(); ++w) {
    std::uint64_t bits = 0;
    const std::size_t end = std::min(shards.size(), w * 64 + 64);
    for (std::size_t i = w * 64; i < end; ++i) {
      if (!shards[i]) continue;
      const std::size_t n = shards[i]->size();
      if (filled == 0)
        len = n;
      else if (n != len && !odd_len)
        odd_len = n;
      if (filled < s.data) {
        src[filled] = shards[i]->data();
        bits |= std::uint64_t{1} << (i % 64);
      }
      ++filled;
    }
    key[w] = bits;
  }
  // The data shards present are all among the slots read, and first there.
  std::size_t present = 0;
  for (std::size_t w = 0; w * 64 < s.data; ++w) {
    const std::size_t below = std::min<std::size_t>(s.data - w * 64, 64);
    const std::uint64_t mask =
        below == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << below) - 1;
    present += static_cast<std::size_t>(std::popcount(key[w] & mask));
  }
  const std::size_t absent = s.data - present;
  if (missing.size() != absent)
    return unexpected(FecError::invalid_shard_geometry(absent, missing.size()));
  if (absent == 0) return {};
  if (odd_len)
    return unexpected(FecError::shard_length_mismatch(len, *odd_len));
  if (filled < s.data)
    return unexpected(FecError::insufficient_shards(filled, s.data));
  for (const auto& buffer : missing)
    if (buffer.size() != len)
      return unexpected(FecError::shard_length_mismatch(len, buffer.size()));

  LastPlan& last = t_last_plan;
  if (last.codec_id != s.id || !same_key(last.key, key)) {
    // A poisoned cache only costs speed: decode without it.
    std::shared_ptr<const DecodePlan> found;
    if (auto cache = s.cache.lock()) found = find_plan(**cache, key);
    if (!found) {
      // Built outside the lock: other decodes need not wait for it.
      std::vector<std::size_t> sources;
      sources.reserve(s.data);
      for (std::size_t i = 0; i < shards.size(); ++i)
        if (key[i / 64] & (std::uint64_t{1} << (i % 64))) sources.push_back(i);
      auto built = build_plan(s.data, s.matrix, std::move(sources), s.kernel);
      if (!built) return unexpected(built.error());
      found = std::move(*built);
      if (auto cache = s.cache.lock()) store_plan(**cache, key, found);
    }
    last = LastPlan{s.id, key, std::move(found)};
  }
  const DecodePlan* plan = last.plan.get();

  // plan->missing is ascending, as the buffers are; src holds the slots of
  // plan->sources, in order.
  const std::size_t lost = plan->missing.size();
  std::array<std::uint8_t*, MAX_SHARDS> dst;
  for (std::size_t t = 0; t < lost; ++t) dst[t] = missing[t].data();
  gf_dot_rows(*plan->rows, src.data(), dst.data(), len);
  return {};
}

}  // namespace core::fec
