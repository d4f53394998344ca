// Reads a bridge reply in place: little-endian values, i32 length and count
// prefixes, strict UTF-8 text. Every read is bounded by the reply; a count
// is checked against the bytes left before anything is reserved. The fixed
// size reads are inline: a telemetry tick makes several hundred of them.
#pragma once

#include <QString>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "app/bridge/call_error.h"

namespace app::bridge {

class ReplyReader {
 public:
  explicit ReplyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  CallResult<bool> boolean() {  // any non-zero byte is true
    const std::uint8_t* p = take(1);
    if (p == nullptr) return core::unexpected(ends_early(1));
    return *p != 0;
  }
  CallResult<std::uint8_t> u8() {
    const std::uint8_t* p = take(1);
    if (p == nullptr) return core::unexpected(ends_early(1));
    return *p;
  }
  CallResult<std::uint16_t> u16() { return fixed<std::uint16_t>(); }
  CallResult<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
  CallResult<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
  CallResult<double> f32() {  // widened
    const std::uint8_t* p = take(4);
    if (p == nullptr) return core::unexpected(ends_early(4));
    const std::uint32_t bits = little_endian<std::uint32_t>(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return double(f);
  }
  CallResult<QString> text();
  // A list count, checked against the bytes left at `min_item` bytes each.
  CallResult<std::size_t> count(std::size_t min_item);
  // Fails when bytes are left over.
  CallResult<void> finish() const;

 private:
  // The next `n` (> 0) bytes, or null with nothing read when fewer are left.
  const std::uint8_t* take(std::size_t n) {
    if (bytes_.size() - pos_ < n) return nullptr;
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  // The failure of a read of `n` bytes at the current offset.
  CallError ends_early(std::size_t n) const;
  template <class T>
  static T little_endian(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(p[i]) << (8 * i);
    return v;
  }
  template <class T>
  CallResult<T> fixed() {
    const std::uint8_t* p = take(sizeof(T));
    if (p == nullptr) return core::unexpected(ends_early(sizeof(T)));
    return little_endian<T>(p);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// `?` for readers: returns the failure from the enclosing function.
#define VX_TRY(var, expr)                       \
  auto var##_result = (expr);                   \
  if (!var##_result) return core::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

}  // namespace app::bridge
