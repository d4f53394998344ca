#include "app/bridge/reply_reader.h"

#include <cstring>
#include <string_view>

#include "core/common/utf8.h"

namespace app::bridge {

CallResult<std::span<const std::uint8_t>> ReplyReader::take(std::size_t n) {
  if (bytes_.size() - pos_ < n) {
    return call_error(CallError::Kind::Decode,
                      QStringLiteral("reply ends early: %1 bytes wanted at offset %2 of %3")
                          .arg(n)
                          .arg(pos_)
                          .arg(bytes_.size()));
  }
  auto s = bytes_.subspan(pos_, n);
  pos_ += n;
  return s;
}

namespace {
template <class T>
T little_endian(std::span<const std::uint8_t> s) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(s[i]) << (8 * i);
  return v;
}
}  // namespace

CallResult<bool> ReplyReader::boolean() {
  VX_TRY(s, take(1));
  return s[0] != 0;
}
CallResult<std::uint8_t> ReplyReader::u8() {
  VX_TRY(s, take(1));
  return s[0];
}
CallResult<std::uint16_t> ReplyReader::u16() {
  VX_TRY(s, take(2));
  return little_endian<std::uint16_t>(s);
}
CallResult<std::uint32_t> ReplyReader::u32() {
  VX_TRY(s, take(4));
  return little_endian<std::uint32_t>(s);
}
CallResult<std::uint64_t> ReplyReader::u64() {
  VX_TRY(s, take(8));
  return little_endian<std::uint64_t>(s);
}
CallResult<double> ReplyReader::f32() {
  VX_TRY(bits, u32());
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return double(f);
}

CallResult<QString> ReplyReader::text() {
  VX_TRY(len, u32());
  const auto n = static_cast<std::int32_t>(len);
  if (n < 0) return call_error(CallError::Kind::Decode, QStringLiteral("negative text length in reply"));
  VX_TRY(s, take(static_cast<std::size_t>(n)));
  const std::string_view view(reinterpret_cast<const char*>(s.data()), s.size());
  if (!core::is_valid_utf8(view)) {
    return call_error(CallError::Kind::Decode, QStringLiteral("reply text is not valid UTF-8"));
  }
  return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

CallResult<std::size_t> ReplyReader::count(std::size_t min_item) {
  VX_TRY(raw, u32());
  const auto n = static_cast<std::int32_t>(raw);
  if (n < 0) return call_error(CallError::Kind::Decode, QStringLiteral("negative list count in reply"));
  if (static_cast<std::uint64_t>(n) * min_item > bytes_.size() - pos_) {
    return call_error(CallError::Kind::Decode,
                      QStringLiteral("list count %1 exceeds the reply").arg(n));
  }
  return static_cast<std::size_t>(n);
}

CallResult<void> ReplyReader::finish() const {
  if (pos_ != bytes_.size()) {
    return call_error(CallError::Kind::Decode,
                      QStringLiteral("%1 unread bytes after the reply's value").arg(bytes_.size() - pos_));
  }
  return {};
}

}  // namespace app::bridge
