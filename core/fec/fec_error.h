// The erasure code's error values and their fixed texts.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace core::fec {

struct FecError {
  enum class Kind {
    // data == 0 or data + parity > 255; carries both counts.
    InvalidShardGeometry,
    // A shard's length differs from the first one's; carries both lengths.
    ShardLengthMismatch,
    // Fewer shards than data shards are present; carries both counts.
    InsufficientShards,
    // The decoding matrix has no inverse.
    SingularMatrix,
  };
  Kind kind;
  std::size_t first = 0;   // data / expected / received
  std::size_t second = 0;  // parity / got / need

  static FecError invalid_shard_geometry(std::size_t data, std::size_t parity) {
    return {Kind::InvalidShardGeometry, data, parity};
  }
  static FecError shard_length_mismatch(std::size_t expected, std::size_t got) {
    return {Kind::ShardLengthMismatch, expected, got};
  }
  static FecError insufficient_shards(std::size_t received, std::size_t need) {
    return {Kind::InsufficientShards, received, need};
  }
  static FecError singular_matrix() { return {Kind::SingularMatrix, 0, 0}; }

  bool operator==(const FecError&) const = default;
};

inline std::string to_text(const FecError& e) {
  switch (e.kind) {
    case FecError::Kind::InvalidShardGeometry:
      return fmt::format(
          "invalid shard geometry: data={}, parity={} (must satisfy "
          "data>=1, data+parity<=255)",
          e.first, e.second);
    case FecError::Kind::ShardLengthMismatch:
      return fmt::format("shard length mismatch: expected {}, got {}", e.first,
                         e.second);
    case FecError::Kind::InsufficientShards:
      return fmt::format(
          "insufficient shards for recovery: received {}, need at least {}",
          e.first, e.second);
    case FecError::Kind::SingularMatrix:
      return "singular decoding matrix";
  }
  return {};
}

}  // namespace core::fec
