// The positional value encoding of UI calls: BridgeReader decodes the
// argument buffer the app wrote into core memory, BridgeWriter builds the
// reply. Little-endian, no padding, i32 length and count prefixes, strict
// UTF-8. A malformed buffer throws BridgePanic, which the dispatch turns
// into a panic reply; nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core::bridge {

// Reply tags, the first byte of every reply.
inline constexpr std::uint8_t TAG_SUCCESS = 0;
inline constexpr std::uint8_t TAG_ERROR = 1;
inline constexpr std::uint8_t TAG_PANIC = 3;

// Thrown when arguments do not decode; its text becomes the panic reply.
class BridgePanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument buffer handed over by the app: `size` bytes at `address`
// allocated by the bridge's buffer exports, of which the first
// `data_length` hold the arguments. Owns the allocation and frees it once
// (release() or the destructor), also on the panic path.
class ArgumentBuffer {
 public:
  ArgumentBuffer(std::uint8_t* address, std::int32_t size,
                 std::int32_t data_length) noexcept
      : address_(address), size_(size), data_length_(data_length) {}
  ArgumentBuffer(ArgumentBuffer&& o) noexcept;
  ArgumentBuffer& operator=(ArgumentBuffer&&) = delete;
  ArgumentBuffer(const ArgumentBuffer&) = delete;
  ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
  ~ArgumentBuffer() { release(); }

  // Returns the panic text of a buffer that must not be read (negative
  // size or data length, a data length above the size, a null address with
  // a non-zero length), or nullopt.
  std::optional<std::string> check() const;

  const std::uint8_t* data() const { return address_; }
  // The readable bytes: the data length, never more than the size.
  std::size_t readable() const;
  std::int32_t data_length() const { return data_length_; }

  // Frees the allocation; later calls do nothing.
  void release() noexcept;

 private:
  std::uint8_t* address_;
  std::int32_t size_;
  std::int32_t data_length_;
};

// Decodes the arguments of one call, front to back. Every get either
// returns a complete value or throws BridgePanic; lengths and counts are
// checked against the bytes left before anything is reserved.
class BridgeReader {
 public:
  // Throws BridgePanic when `buffer` fails ArgumentBuffer::check().
  explicit BridgeReader(ArgumentBuffer& buffer);
  BridgeReader(const BridgeReader&) = delete;
  BridgeReader& operator=(const BridgeReader&) = delete;

  bool get_bool();  // any non-zero byte is true
  std::uint8_t get_u8();
  std::uint16_t get_u16();
  std::uint32_t get_u32();
  std::uint64_t get_u64();
  float get_f32();
  // Throws on a negative length, a length past the end or bad UTF-8.
  std::string get_text();
  // Returns a count of items of at least `min_item_size` bytes each that
  // fits in the bytes left; throws otherwise.
  std::size_t get_count(std::size_t min_item_size);

  // Throws unless the read position equals the data length; then frees the
  // buffer.
  void finish();

  std::size_t position() const { return pos_; }

 private:
  const std::uint8_t* take(std::size_t n);
  std::int32_t get_i32();

  ArgumentBuffer& buffer_;
  const std::uint8_t* data_;
  std::size_t end_;
  std::size_t pos_ = 0;
};

// A reply buffer in the C heap (malloc family), so that the app can hand it
// back by address and length. Grows by doubling; take() trims it.
class BridgeWriter {
 public:
  BridgeWriter() = default;
  BridgeWriter(BridgeWriter&& o) noexcept;
  BridgeWriter& operator=(BridgeWriter&&) = delete;
  BridgeWriter(const BridgeWriter&) = delete;
  BridgeWriter& operator=(const BridgeWriter&) = delete;
  ~BridgeWriter();

  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_u8(std::uint8_t v) { put_raw(&v, 1); }
  void put_u16(std::uint16_t v) { put_le(v); }
  void put_u32(std::uint32_t v) { put_le(v); }
  void put_u64(std::uint64_t v) { put_le(v); }
  void put_i32(std::int32_t v) { put_le(static_cast<std::uint32_t>(v)); }
  void put_f32(float v);
  // The low 32 bits of the length, then the bytes.
  void put_text(std::string_view v);
  void put_count(std::size_t n) { put_i32(static_cast<std::int32_t>(n)); }

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }

  struct Taken {
    std::uint8_t* bytes;
    std::int32_t length;
  };
  // Hands the bytes over, trimmed to their length; the caller frees them
  // with free(). Throws std::bad_alloc when nothing was written and no byte
  // can be had.
  Taken take();

 private:
  template <class U>
  void put_le(U v) {
    std::uint8_t b[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i)
      b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    put_raw(b, sizeof(U));
  }
  void put_raw(const void* p, std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    if (n) std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  // Makes room for `n` more bytes; throws std::bad_alloc.
  void grow(std::size_t n);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Returns the reply of one text after `tag` (TAG_ERROR or TAG_PANIC).
BridgeWriter text_reply(std::uint8_t tag, std::string_view text);

}  // namespace core::bridge
