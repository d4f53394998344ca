// The compact binary encoding shared by control messages and the trust-store
// file: varints, little-endian f32, length-prefixed strings and lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "core/wire/wire_error.h"

namespace core::wire {

// Failure kinds carried by WireError::serialization.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end";
inline constexpr std::string_view kBadVarint = "bad varint";
inline constexpr std::string_view kBadBool = "bad bool";
inline constexpr std::string_view kBadUtf8 = "bad UTF-8";
inline constexpr std::string_view kBadOption = "bad option";
inline constexpr std::string_view kUnknownVariant = "unknown variant";

// Appends values to a growing buffer. Integers are written as the shortest
// varint. Cannot fail; callers check string contents before writing.
class CompactWriter {
 public:
  void put_u8(std::uint8_t v);
  void put_bool(bool v);
  void put_u16(std::uint16_t v) { put_varint(v); }
  void put_u32(std::uint32_t v) { put_varint(v); }
  void put_u64(std::uint64_t v) { put_varint(v); }
  // IEEE-754 single, little-endian.
  void put_f32(float v);
  // Byte length as a 64-bit varint, then the bytes.
  void put_string(std::string_view s);
  // The bytes as they are, no length (fixed-size arrays).
  void put_bytes(std::span<const std::uint8_t> bytes);
  // A string length or list count.
  void put_len(std::uint64_t n) { put_varint(n); }
  // Presence byte of an optional value.
  void put_option_flag(bool present) { put_u8(present ? 1 : 0); }

  std::size_t size() const { return buf_.size(); }
  // Returns the bytes written so far and leaves the writer empty.
  std::vector<std::uint8_t> take();

 private:
  void put_varint(std::uint64_t v);
  std::vector<std::uint8_t> buf_;
};

// Reads values from a borrowed span, front to back. Every getter fails with
// WireError::serialization(<kind>) and may have moved past part of the value;
// callers stop at the first failure.
class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> in) : in_(in) {}

  [[nodiscard]] Expected<std::uint8_t, WireError> get_u8();
  // 0 or 1, anything else is "bad bool".
  [[nodiscard]] Expected<bool, WireError> get_bool();
  // At most 3 bytes, the third below 4.
  [[nodiscard]] Expected<std::uint16_t, WireError> get_u16();
  // At most 5 bytes, the fifth at most 15.
  [[nodiscard]] Expected<std::uint32_t, WireError> get_u32();
  // At most 10 bytes, the tenth at most 1.
  [[nodiscard]] Expected<std::uint64_t, WireError> get_u64();
  [[nodiscard]] Expected<float, WireError> get_f32();
  // Length-prefixed, must be valid UTF-8.
  [[nodiscard]] Expected<std::string, WireError> get_string();
  // `n` raw bytes, borrowed from the input.
  [[nodiscard]] Expected<std::span<const std::uint8_t>, WireError> get_bytes(
      std::size_t n);
  // A string length or list count. Every element takes at least one byte, so a
  // count above the bytes left is "unexpected end" before anything is
  // allocated for it.
  [[nodiscard]] Expected<std::uint64_t, WireError> get_len();
  // Presence byte of an optional value: 0 or 1, anything else "bad option".
  [[nodiscard]] Expected<bool, WireError> get_option_flag();

  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  Expected<std::uint64_t, WireError> get_varint(int max_bytes,
                                                std::uint8_t last_max);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Shorthand for the serialization failures above.
inline WireError serialization_error(std::string_view kind) {
  return WireError::serialization(std::string(kind));
}

}  // namespace core::wire
