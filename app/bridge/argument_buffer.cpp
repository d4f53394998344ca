/*
 * Packs a call's arguments as little-endian bytes, with texts as UTF-8 behind a 32-bit byte count,
 * into memory that the core allocates and grows. A write asks reserve for room first and does
 * nothing once that has failed, so callers chain writes unchecked and learn of a failure from
 * hand_over. The memory has one owner: a move or hand_over passes it on, and the destructor
 * returns what is still held.
 */
#include "app/bridge/argument_buffer.h"

#include <algorithm>
#include <cstring>

#include "app/bridge/nuvic.h"

namespace app::bridge {

ArgumentBuffer::ArgumentBuffer(const VantorelixNuvicWire& wire) : wire_(&wire) {
  data_ = wire_->allocate_buffer(8);
  if (data_ == nullptr) {
    failed_ = true;
  } else {
    size_ = 8;
  }
}

// The source keeps no memory and counts as handed over, so later writes to it do nothing and its
// destructor makes no call.
ArgumentBuffer::ArgumentBuffer(ArgumentBuffer&& o) noexcept
    : wire_(o.wire_),
      data_(std::exchange(o.data_, nullptr)),
      size_(o.size_),
      used_(o.used_),
      failed_(o.failed_),
      handed_over_(std::exchange(o.handed_over_, true)) {}

ArgumentBuffer::~ArgumentBuffer() {
  // A buffer never handed over goes back to the core as a call of no
  // function, which frees it and answers with a panic reply we release.
  if (data_ != nullptr && !handed_over_) {
    auto reply = wire_->dispatch_sync(-1, data_, size_, 0);
    wire_->release_sync_reply(reply);
  }
}

// Sizes are added as size_t, so the int32 fields cannot wrap. With 7 of 8 bytes used, 4 more need
// 11 and get 16, while 20 more need 27 and get 27.
bool ArgumentBuffer::reserve(std::size_t more) {
  if (failed_ || handed_over_) return false;
  const std::size_t need = static_cast<std::size_t>(used_) + more;
  if (need <= static_cast<std::size_t>(size_)) return true;
  const std::size_t grown = std::max(need, static_cast<std::size_t>(size_) * 2);
  if (grown > static_cast<std::size_t>(INT32_MAX)) {
    failed_ = true;
    return false;
  }
  auto* bigger = wire_->resize_buffer(data_, size_, static_cast<std::int32_t>(grown));
  if (bigger == nullptr) {
    failed_ = true;
    return false;
  }
  data_ = bigger;
  size_ = static_cast<std::int32_t>(grown);
  return true;
}

void ArgumentBuffer::put_u8(std::uint8_t v) {
  if (!reserve(1)) return;
  data_[used_++] = v;
}
void ArgumentBuffer::put_u16(std::uint16_t v) {
  if (!reserve(2)) return;
  for (int i = 0; i < 2; ++i) data_[used_++] = std::uint8_t(v >> (8 * i));
}
void ArgumentBuffer::put_u32(std::uint32_t v) {
  if (!reserve(4)) return;
  for (int i = 0; i < 4; ++i) data_[used_++] = std::uint8_t(v >> (8 * i));
}
void ArgumentBuffer::put_u64(std::uint64_t v) {
  if (!reserve(8)) return;
  for (int i = 0; i < 8; ++i) data_[used_++] = std::uint8_t(v >> (8 * i));
}
void ArgumentBuffer::put_f32(double v) {
  const float f = static_cast<float>(v);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put_u32(bits);
}
// The count is of UTF-8 bytes, not characters: "é" goes out as 2, 0, 0, 0 and then C3 A9.
void ArgumentBuffer::put_text(const QString& v) {
  const QByteArray utf8 = v.toUtf8();
  put_u32(static_cast<std::uint32_t>(utf8.size()));
  if (!reserve(static_cast<std::size_t>(utf8.size()))) return;
  std::memcpy(data_ + used_, utf8.constData(), static_cast<std::size_t>(utf8.size()));
  used_ += static_cast<std::int32_t>(utf8.size());
}

CallResult<ArgumentBuffer::Handover> ArgumentBuffer::hand_over() {
  if (handed_over_) return call_error(CallError::Kind::State, QStringLiteral("argument buffer already handed over"));
  if (failed_) return call_error(CallError::Kind::Panic, QStringLiteral("the core could not allocate the argument buffer"));
  handed_over_ = true;
  return Handover{std::exchange(data_, nullptr), size_, used_};
}

}  // namespace app::bridge
