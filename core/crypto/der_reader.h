// A cursor over DER elements: single-byte tags, definite minimal lengths of
// at most three length bytes. Enough for key documents and certificates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/common/expected.h"

namespace core::crypto {

struct DerElement {
  std::uint8_t tag;
  std::span<const std::uint8_t> body;
};

class DerReader {
 public:
  explicit DerReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool empty() const { return in_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (in_.empty()) return std::nullopt;
    return in_[0];
  }

  // Returns the next element, or the reason it cannot be read.
  Expected<DerElement, std::string> next() {
    if (in_.size() < 2) return unexpected(std::string("truncated DER element"));
    const std::uint8_t tag = in_[0];
    if ((tag & 0x1f) == 0x1f)
      return unexpected(std::string("unsupported DER tag"));
    std::size_t len = in_[1];
    std::size_t header = 2;
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      // 0x80 is BER's indefinite length, which DER forbids.
      if (n == 0 || n > 3) return unexpected(std::string("bad DER length"));
      if (in_.size() < 2 + n)
        return unexpected(std::string("truncated DER element"));
      if (in_[2] == 0) return unexpected(std::string("non-minimal DER length"));
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in_[2 + i];
      if (len < 0x80) return unexpected(std::string("non-minimal DER length"));
      header += n;
    }
    if (in_.size() - header < len)
      return unexpected(std::string("truncated DER element"));
    DerElement e{tag, in_.subspan(header, len)};
    in_ = in_.subspan(header + len);
    return e;
  }

  // Returns the body of the next element, which must carry `tag`.
  Expected<std::span<const std::uint8_t>, std::string> expect(
      std::uint8_t tag, const char* what) {
    auto e = next();
    if (!e) return unexpected(e.error());
    if (e->tag != tag) return unexpected(std::string("expected ") + what);
    return e->body;
  }

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace core::crypto
