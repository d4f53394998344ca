// Systematic Reed-Solomon erasure code over GF(2^8) with a Cauchy parity
// matrix: parity shards for a set of equal-length data shards, and the
// rebuilding of lost data shards from any `data` of the shards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/expected.h"
#include "core/fec/fec_error.h"
#include "core/fec/gf256.h"

namespace core::fec {

// Encodes and rebuilds the shards of one geometry (`data` data shards,
// `parity` parity shards). Shards 0..data-1 are the data, shard data+j is
// parity shard j, and parity row j, column k is inv((data + j) XOR k).
//
// Immutable after create() apart from an internal cache of decoding matrices
// (one per loss pattern, bounded), which copies share; every method is safe
// to call from several threads at once on one object or its copies. Copying
// is cheap (one shared pointer). No I/O.
class FecCodec {
 public:
  // Returns the codec for `data` data and `parity` parity shards.
  // Fails with InvalidShardGeometry(data, parity) when `data` is 0 or
  // `data` + `parity` exceeds 255.
  [[nodiscard]] static Expected<FecCodec, FecError> create(std::size_t data,
                                                           std::size_t parity);
  // As create(data, parity), computing on `kernel` instead of the fastest
  // one; a kernel this CPU cannot run gives the scalar one.
  [[nodiscard]] static Expected<FecCodec, FecError> create(std::size_t data,
                                                           std::size_t parity,
                                                           GfKernel kernel);

  std::size_t data_shards() const;
  std::size_t parity_shards() const;

  // Returns `parity` new shards, each as long as the data shards.
  // Fails with
  // - InvalidShardGeometry(given count, parity) when `data` does not hold
  //   exactly data_shards() shards;
  // - ShardLengthMismatch(first length, its length) at the first shard whose
  //   length differs from the first one's.
  [[nodiscard]] Expected<std::vector<std::vector<std::uint8_t>>, FecError>
  encode(std::span<const std::span<const std::uint8_t>> data) const;

  // As encode(data), but writes the parity shards into `parity`, which must
  // hold parity_shards() buffers each as long as the data shards. Besides the
  // failures above: InvalidShardGeometry(data, given buffer count) for a wrong
  // number of buffers, ShardLengthMismatch(data length, its length) for a
  // buffer of another length. Writes nothing when it fails.
  [[nodiscard]] Expected<void, FecError> encode(
      std::span<const std::span<const std::uint8_t>> data,
      std::span<const std::span<std::uint8_t>> parity) const;

  // `shards` holds data_shards() + parity_shards() slots, nullopt for a
  // missing shard. Fills every missing data shard in place; missing parity
  // shards stay nullopt. Returns at once, checking nothing more, when no data
  // shard is missing. Fails, leaving every slot untouched, with
  // - InvalidShardGeometry(data, parity) for a wrong slot count;
  // - ShardLengthMismatch(first length, its length) at the first filled slot
  //   whose length differs from the first filled one's;
  // - InsufficientShards(filled count, data) when fewer than data_shards()
  //   slots are filled;
  // - SingularMatrix when the decoding matrix has no inverse.
  [[nodiscard]] Expected<void, FecError> reconstruct(
      std::vector<std::optional<std::vector<std::uint8_t>>>& shards) const;

  // As reconstruct(shards), but reads the slots as views (nullopt for a
  // missing shard) and writes the missing data shards into `missing`: one
  // buffer per missing data shard, in ascending slot order, each as long as
  // the filled slots; buffers must not overlap the slots. Checks the buffer
  // count first, after the slot count: InvalidShardGeometry(missing data
  // count, given buffer count) when they differ. Then the failures above, and
  // ShardLengthMismatch(shard length, its length) for a buffer of another
  // length. Writes nothing when it fails.
  [[nodiscard]] Expected<void, FecError> reconstruct(
      std::span<const std::optional<std::span<const std::uint8_t>>> shards,
      std::span<const std::span<std::uint8_t>> missing) const;

 private:
  struct State;
  explicit FecCodec(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace core::fec
