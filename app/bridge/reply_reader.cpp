/*
 * Decodes the variable-sized parts of a bridge reply: length-prefixed texts and list counts, plus
 * the final check that the reply is used up. Both prefixes are read as u32 and reinterpreted as
 * signed, so a negative one is refused before it is used as a size. All reads advance one shared
 * offset, so calls must follow the wire order, with finish() after the last value. Failures come
 * back as Decode errors.
 */
#include "app/bridge/reply_reader.h"

#include <cstring>
#include <string_view>

#include "app/text/utf8_text.h"
#include "core/common/utf8.h"

namespace app::bridge {

// take() does not move the offset when it fails, so pos_ still marks where the refused read would
// have begun.
CallError ReplyReader::ends_early(std::size_t n) const {
  return CallError{CallError::Kind::Decode,
                   QStringLiteral("reply ends early: %1 bytes wanted at offset %2 of %3")
                       .arg(n)
                       .arg(pos_)
                       .arg(bytes_.size())};
}

namespace {

// Whether every byte is below 0x80, eight at a time.
bool is_ascii(const char* s, std::size_t n) {
  // The bytes are ORed together and tested once at the end, so the loop has no early exit. The
  // tail bytes land in the lowest byte of `high`, which the mask covers as well. memcpy allows for
  // an unaligned `s`.
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    high |= w;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

CallResult<QString> ReplyReader::text() {
  VX_TRY(len, u32());
  const auto n = static_cast<std::int32_t>(len);
  if (n < 0) return call_error(CallError::Kind::Decode, QStringLiteral("negative text length in reply"));
  // A non-null view of length zero gives an empty QString that is not null. It also keeps zero
  // away from take(), which expects n > 0.
  if (n == 0) return QString::fromUtf8(QByteArrayView("", 0));
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  if (p == nullptr) return core::unexpected(ends_early(static_cast<std::size_t>(n)));
  const std::string_view view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  // Nearly every text the core sends is ASCII, which is valid UTF-8 and
  // reads the same as Latin-1: no decoding needed.
  if (is_ascii(view.data(), view.size())) return QString::fromLatin1(view.data(), n);
  // Checked separately because Qt's decoder does not fail on malformed bytes but puts replacement
  // characters in their place.
  if (!core::is_valid_utf8(view)) {
    return call_error(CallError::Kind::Decode, QStringLiteral("reply text is not valid UTF-8"));
  }
  return text::fromUtf8(view);
}

CallResult<std::size_t> ReplyReader::count(std::size_t min_item) {
  VX_TRY(raw, u32());
  const auto n = static_cast<std::int32_t>(raw);
  if (n < 0) return call_error(CallError::Kind::Decode, QStringLiteral("negative list count in reply"));
  // The product is formed in 64 bits so that it cannot wrap where size_t is 32 bits wide. Three
  // items of at least 20 bytes need 60 bytes after the prefix.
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
