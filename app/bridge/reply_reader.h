// Reads a bridge reply in place: little-endian values, i32 length and count
// prefixes, strict UTF-8 text. Every read is bounded by the reply; a count
// is checked against the bytes left before anything is reserved.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/bridge/call_error.h"

namespace app::bridge {

class ReplyReader {
 public:
  explicit ReplyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  CallResult<bool> boolean();  // any non-zero byte is true
  CallResult<std::uint8_t> u8();
  CallResult<std::uint16_t> u16();
  CallResult<std::uint32_t> u32();
  CallResult<std::uint64_t> u64();
  CallResult<double> f32();  // widened
  CallResult<QString> text();
  // A list count, checked against the bytes left at `min_item` bytes each.
  CallResult<std::size_t> count(std::size_t min_item);
  // Fails when bytes are left over.
  CallResult<void> finish() const;

 private:
  CallResult<std::span<const std::uint8_t>> take(std::size_t n);
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// `?` for readers: returns the failure from the enclosing function.
#define VX_TRY(var, expr)                       \
  auto var##_result = (expr);                   \
  if (!var##_result) return core::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

}  // namespace app::bridge
