/*
 * Decodes the argument bytes of a bridge call and builds the bytes of its reply. A BridgeReader
 * checks an ArgumentBuffer, then moves a cursor through it with each get; finish() comes last,
 * demands that every byte was used and frees the buffer. Malformed input ends in a BridgePanic. A
 * BridgeWriter collects the reply in a growing heap block, and take() trims that block and hands
 * its ownership to the caller.
 */
#include "core/bridge/bridge_codec.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "core/common/utf8.h"

namespace core::bridge {

// The moved-from buffer keeps its sizes but loses its address, so unless its size was 0 check()
// rejects it from then on.
ArgumentBuffer::ArgumentBuffer(ArgumentBuffer&& o) noexcept
    : address_(std::exchange(o.address_, nullptr)),
      size_(o.size_),
      data_length_(o.data_length_) {}

// A null address is valid with size 0. Size 16 with data length 20 is rejected.
std::optional<std::string> ArgumentBuffer::check() const {
  if (size_ < 0 || data_length_ < 0 || data_length_ > size_ ||
      (address_ == nullptr && size_ != 0)) {
    return fmt::format(
        "bridge argument buffer is invalid: size {}, data length {}, {} "
        "address",
        size_, data_length_, address_ ? "non-null" : "null");
  }
  return std::nullopt;
}

// Gives 0 for an invalid buffer, so the reader can set its end before its constructor body throws.
std::size_t ArgumentBuffer::readable() const {
  if (check()) return 0;
  return static_cast<std::size_t>(data_length_);
}

void ArgumentBuffer::release() noexcept {
  // Clearing the address first makes a second release free a null pointer, which does nothing.
  std::free(std::exchange(address_, nullptr));
}

namespace {

[[noreturn]] void overrun(std::size_t needed, std::size_t end) {
  throw BridgePanic(
      fmt::format("bridge arguments: {} bytes read of {}", needed, end));
}

}  // namespace

BridgeReader::BridgeReader(ArgumentBuffer& buffer)
    : buffer_(buffer), data_(buffer.data()), end_(buffer.readable()) {
  if (auto bad = buffer.check()) throw BridgePanic(*bad);
}

const std::uint8_t* BridgeReader::take(std::size_t n) {
  // The bytes behind the data length are never read: running into them is
  // the mismatch finish() reports.
  if (n > end_ - pos_) overrun(pos_ + n, end_);
  const std::uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

namespace {

// Assembles the value byte by byte, so neither the host's byte order nor alignment matters: 34 12
// in hex reads as 0x1234.
template <class U>
U load_le(const std::uint8_t* p) {
  U v = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) v |= U(p[i]) << (8 * i);
  return v;
}

}  // namespace

bool BridgeReader::get_bool() { return *take(1) != 0; }
std::uint8_t BridgeReader::get_u8() { return *take(1); }
std::uint16_t BridgeReader::get_u16() {
  return load_le<std::uint16_t>(take(2));
}
std::uint32_t BridgeReader::get_u32() {
  return load_le<std::uint32_t>(take(4));
}
std::uint64_t BridgeReader::get_u64() {
  return load_le<std::uint64_t>(take(8));
}
float BridgeReader::get_f32() {
  const std::uint32_t bits = get_u32();
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
std::int32_t BridgeReader::get_i32() {
  return static_cast<std::int32_t>(get_u32());
}

// Reads the count alone, not the items. A count of 1000 with items of at least 4 bytes needs 4000
// bytes left; a minimum of 0 is treated as 1.
std::size_t BridgeReader::get_count(std::size_t min_item_size) {
  const std::int32_t n = get_i32();
  if (n < 0)
    throw BridgePanic(fmt::format("bridge arguments: negative length {}", n));
  // Checked against what is left before the caller reserves anything, so a
  // bogus count cannot ask for gigabytes.
  const std::uint64_t needed =
      static_cast<std::uint64_t>(n) * std::max<std::size_t>(min_item_size, 1);
  if (needed > end_ - pos_) overrun(pos_ + needed, end_);
  return static_cast<std::size_t>(n);
}

std::string BridgeReader::get_text() {
  const std::size_t n = get_count(1);
  const auto* p = reinterpret_cast<const char*>(take(n));
  std::string_view bytes(p, n);
  if (!is_valid_utf8(bytes))
    throw BridgePanic("bridge arguments: text is not valid UTF-8");
  return std::string(bytes);
}

// Too few bytes read fails here with the same message as too many. Texts were returned as copies,
// so they outlive the release.
void BridgeReader::finish() {
  if (pos_ != end_) overrun(pos_, end_);
  buffer_.release();
}

BridgeWriter::BridgeWriter(BridgeWriter&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

BridgeWriter::~BridgeWriter() { std::free(data_); }

void BridgeWriter::put_f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_u32(bits);
}

void BridgeWriter::put_text(std::string_view v) {
  put_count(v.size());
  put_raw(v.data(), v.size());
}

// Makes room for n more bytes by doubling: 200 used of 256 with 300 to come grows to 512. If
// realloc() fails, the old block is intact and still owned.
void BridgeWriter::grow(std::size_t n) {
  // Room for a session snapshot at once; take() trims the rest.
  std::size_t cap = std::max<std::size_t>(capacity_ * 2, 256);
  while (cap - size_ < n) cap *= 2;
  void* grown = std::realloc(data_, cap);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = cap;
}

// An empty or oversized reply throws. On success the writer is left empty, so its destructor does
// not free the block the caller now owns.
BridgeWriter::Taken BridgeWriter::take() {
  if (size_ == 0) throw std::bad_alloc();
  if (size_ > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("bridge reply longer than 2147483647 bytes");
  // The pair (address, length) must name the whole allocation.
  if (size_ != capacity_) {
    if (void* trimmed = std::realloc(data_, size_)) {
      data_ = static_cast<std::uint8_t*>(trimmed);
      capacity_ = size_;
    } else {
      throw std::bad_alloc();
    }
  }
  Taken t{std::exchange(data_, nullptr),
          static_cast<std::int32_t>(std::exchange(size_, 0))};
  capacity_ = 0;
  return t;
}

BridgeWriter text_reply(std::uint8_t tag, std::string_view text) {
  BridgeWriter w;
  w.put_u8(tag);
  w.put_text(text);
  return w;
}

}  // namespace core::bridge
