// Writes a call's arguments straight into a buffer the core allocated, so
// nothing is copied when it is handed over. Starts at 8 bytes and grows to
// the larger of what is needed and twice its size.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "app/bridge/call_error.h"
#include "core/exports/vx_ffi.h"

namespace app::bridge {

struct VantorelixNuvicWire;

class ArgumentBuffer {
 public:
  explicit ArgumentBuffer(const VantorelixNuvicWire& wire);
  ArgumentBuffer(ArgumentBuffer&& o) noexcept;
  ArgumentBuffer(const ArgumentBuffer&) = delete;
  ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
  ~ArgumentBuffer();

  void put_bool(bool v) { put_u8(v ? 1 : 0); }
  void put_u8(std::uint8_t v);
  void put_u16(std::uint16_t v);
  void put_u32(std::uint32_t v);
  void put_u64(std::uint64_t v);
  void put_f32(double v);
  void put_text(const QString& v);
  template <class T, class Put>
  void put_optional(const std::optional<T>& v, Put put) {
    put_bool(v.has_value());
    if (v) put(*this, *v);
  }

  struct Handover {
    std::uint8_t* data;
    std::int32_t size;
    std::int32_t length;
  };
  // Gives the buffer away, once; a second hand-over, or a buffer the core
  // could not allocate or grow, is a failure.
  CallResult<Handover> hand_over();

 private:
  bool reserve(std::size_t more);
  const VantorelixNuvicWire* wire_;
  std::uint8_t* data_ = nullptr;
  std::int32_t size_ = 0;
  std::int32_t used_ = 0;
  bool failed_ = false;
  bool handed_over_ = false;
};

}  // namespace app::bridge
