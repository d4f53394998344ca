/*
 * Writes and reads the compact encoding one value at a time. Integers of 16 bits and more, lengths
 * included, travel as varints with seven bits per byte, lowest group first. The reader moves a
 * single position through the borrowed input and checks the bytes left before taking any. No type
 * information is stored, so values must be read in the order and with the types they were written.
 */
#include "core/wire/compact.h"

#include <bit>
#include <cstring>

#include "core/common/utf8.h"

namespace core::wire {

void CompactWriter::put_u8(std::uint8_t v) { buf_.push_back(v); }

void CompactWriter::put_bool(bool v) { buf_.push_back(v ? 1 : 0); }

void CompactWriter::put_f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i)
    buf_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CompactWriter::put_string(std::string_view s) {
  put_len(s.size());
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void CompactWriter::put_bytes(std::span<const std::uint8_t> bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> CompactWriter::take() {
  std::vector<std::uint8_t> out;
  // Swapping hands the storage over without a copy and leaves buf_ empty for further writes.
  out.swap(buf_);
  return out;
}

void CompactWriter::put_varint(std::uint64_t v) {
  // The top bit marks that more bytes follow. 300 gives AC 02: its low seven bits are 2C, plus the
  // marker, then 300 >> 7 = 2. Zero still writes one byte.
  while (v >= 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  buf_.push_back(static_cast<std::uint8_t>(v));
}

Expected<std::uint8_t, WireError> CompactReader::get_u8() {
  if (remaining() < 1) return unexpected(serialization_error(kUnexpectedEnd));
  return in_[pos_++];
}

Expected<bool, WireError> CompactReader::get_bool() {
  auto b = get_u8();
  if (!b) return unexpected(b.error());
  if (*b > 1) return unexpected(serialization_error(kBadBool));
  return *b == 1;
}

Expected<std::uint64_t, WireError> CompactReader::get_varint(
    int max_bytes, std::uint8_t last_max) {
  std::uint64_t v = 0;
  for (int i = 0; i < max_bytes; ++i) {
    if (remaining() < 1) return unexpected(serialization_error(kUnexpectedEnd));
    const std::uint8_t byte = in_[pos_++];
    // The last allowed byte carries the top bits only, and no continuation.
    if (i == max_bytes - 1 && byte > last_max)
      return unexpected(serialization_error(kBadVarint));
    // Reverses the writer: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return v;
  }
  // Unreachable: the last byte is at most last_max < 0x80.
  return unexpected(serialization_error(kBadVarint));
}

Expected<std::uint16_t, WireError> CompactReader::get_u16() {
  // 16 bits are 7 + 7 + 2, so the third byte may be at most 3.
  auto v = get_varint(3, 3);
  if (!v) return unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}

Expected<std::uint32_t, WireError> CompactReader::get_u32() {
  // 32 bits are 4 * 7 + 4, so the fifth byte holds four bits, at most 15.
  auto v = get_varint(5, 15);
  if (!v) return unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

Expected<std::uint64_t, WireError> CompactReader::get_u64() {
  // 64 bits are 9 * 7 + 1, leaving a single bit for the tenth byte.
  return get_varint(10, 1);
}

Expected<float, WireError> CompactReader::get_f32() {
  // All four bytes are checked at once, so a failure leaves the position unchanged.
  if (remaining() < 4) return unexpected(serialization_error(kUnexpectedEnd));
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits |= static_cast<std::uint32_t>(in_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return std::bit_cast<float>(bits);
}

Expected<std::string, WireError> CompactReader::get_string() {
  auto n = get_len();
  if (!n) return unexpected(n.error());
  // get_len has already limited the count to the bytes left, so the cast cannot lose bits.
  auto bytes = get_bytes(static_cast<std::size_t>(*n));
  if (!bytes) return unexpected(bytes.error());
  std::string s(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(s)) return unexpected(serialization_error(kBadUtf8));
  return s;
}

Expected<std::span<const std::uint8_t>, WireError> CompactReader::get_bytes(
    std::size_t n) {
  // Comparing with the bytes left avoids computing pos_ + n, which could overflow for a huge `n`.
  if (remaining() < n) return unexpected(serialization_error(kUnexpectedEnd));
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Expected<std::uint64_t, WireError> CompactReader::get_len() {
  auto n = get_u64();
  if (!n) return unexpected(n.error());
  if (*n > remaining()) return unexpected(serialization_error(kUnexpectedEnd));
  return *n;
}

Expected<bool, WireError> CompactReader::get_option_flag() {
  auto b = get_u8();
  if (!b) return unexpected(b.error());
  if (*b > 1) return unexpected(serialization_error(kBadOption));
  return *b == 1;
}

}  // namespace core::wire
