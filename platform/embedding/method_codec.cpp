/*
 * Turns values, method calls and reply envelopes into bytes and back. Writer appends to one
 * growing buffer and Reader walks a borrowed span with a single position; both recurse for lists
 * and maps. The free functions make a fresh Writer or Reader for each message, and the order of
 * their value calls is the message layout, so an encoder and its decoder must change together.
 * Reader hands failures up through each level as CodecError values, and the top-level decoders
 * also insist that the input is used up.
 */
#include "platform/embedding/method_codec.h"

#include <bit>
#include <cstring>

#include "core/common/utf8.h"

namespace platform::embedding {

std::string_view to_text(CodecError e) {
  switch (e) {
    case CodecError::Truncated:
      return "message truncated";
    case CodecError::UnknownTag:
      return "unknown value tag";
    case CodecError::BadSize:
      return "size exceeds the message";
    case CodecError::InvalidUtf8:
      return "string is not valid UTF-8";
    case CodecError::TooDeep:
      return "values nested too deep";
    case CodecError::DuplicateKey:
      return "duplicate map key";
    case CodecError::TrailingBytes:
      return "bytes after the last value";
    case CodecError::MethodNameNotText:
      return "method name is not a string";
    case CodecError::BadEnvelope:
      return "malformed reply envelope";
  }
  return "unknown codec error";
}

namespace {

// These numbers are the bytes on the wire, so renumbering one breaks messages between ends built
// apart. Booleans have no payload: the tag itself carries the value.
enum Tag : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kDouble = 5,
  kString = 6,
  kList = 7,
  kMap = 8,
};

class Writer {
 public:
  void byte(std::uint8_t b) { out_.push_back(b); }
  // Writes unsigned LEB128: seven bits a byte, lowest first, with the top bit set while more
  // follow. 300 goes out as 0xAC 0x02, that is 44 + 2 * 128. The loop tests at its end so that
  // zero still gets its one byte.
  void size(std::size_t n) {
    do {
      std::uint8_t b = n & 0x7F;
      n >>= 7;
      if (n != 0) b |= 0x80;
      out_.push_back(b);
    } while (n != 0);
  }
  // Goes through memcpy so that doubles and integers share one path, and reverses the bytes on a
  // big-endian host so the wire order stays the same.
  template <class T>
  void little_endian(T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(raw[sizeof(T) - 1 - i]);
    } else {
      out_.insert(out_.end(), raw, raw + sizeof(T));
    }
  }
  // The overload of alt is chosen by the alternative held, so the tag follows the C++ type and not
  // the number: an int64 of 5 still takes nine bytes. Lists and maps come back here for their
  // items.
  void value(const EncodableValue& v) {
    std::visit([this](const auto& x) { this->alt(x); },
               static_cast<const EncodableVariant&>(v));
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void alt(std::monostate) { byte(kNull); }
  void alt(bool b) { byte(b ? kTrue : kFalse); }
  void alt(std::int32_t i) {
    byte(kInt32);
    little_endian(i);
  }
  void alt(std::int64_t i) {
    byte(kInt64);
    little_endian(i);
  }
  void alt(double d) {
    byte(kDouble);
    little_endian(d);
  }
  void alt(const std::string& s) {
    byte(kString);
    size(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void alt(const EncodableList& l) {
    byte(kList);
    size(l.size());
    for (const auto& v : l) value(v);
  }
  void alt(const EncodableMap& m) {
    byte(kMap);
    size(m.size());
    for (const auto& [k, v] : m) {
      value(k);
      value(v);
    }
  }

  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool at_end() const { return pos_ == in_.size(); }
  std::size_t left() const { return in_.size() - pos_; }

  CodecResult<std::uint8_t> byte() {
    if (left() < 1) return core::unexpected(CodecError::Truncated);
    return in_[pos_++];
  }

  // A size that can be met by the bytes left when each item takes at least
  // `min_item` bytes, so no count makes the decoder loop or allocate for
  // bytes that are not there.
  CodecResult<std::size_t> size(std::size_t min_item) {
    std::uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      auto b = byte();
      if (!b) return core::unexpected(b.error());
      // The sixth byte has shift 35 and is refused, so the loop ends and n holds at most 35 bits.
      if (shift > 28) return core::unexpected(CodecError::BadSize);
      n |= std::uint64_t(*b & 0x7F) << shift;
      if ((*b & 0x80) == 0) break;
    }
    // With n below 2^35 the product cannot overflow 64 bits for the item sizes of 1 and 2 used
    // here. A map claiming 2 pairs with 2 bytes left would need 4, so it is refused.
    if (n > 0x7FFFFFFF || n * min_item > left()) return core::unexpected(CodecError::BadSize);
    return static_cast<std::size_t>(n);
  }

  template <class T>
  CodecResult<T> little_endian() {
    if (left() < sizeof(T)) return core::unexpected(CodecError::Truncated);
    std::uint8_t raw[sizeof(T)];
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = in_[pos_ + sizeof(T) - 1 - i];
    } else {
      std::memcpy(raw, in_.data() + pos_, sizeof(T));
    }
    pos_ += sizeof(T);
    T v;
    std::memcpy(&v, raw, sizeof(T));
    return v;
  }

  // Reads one tag and its payload, calling itself for items with depth one higher. depth counts
  // the containers around this value: 64 nested lists pass, the innermost at depth 63, and a 65th
  // is refused. Scalars are not checked, so one may sit at depth 64. The limit also bounds how
  // much stack the recursion takes.
  CodecResult<EncodableValue> value(int depth = 0) {
    auto tag = byte();
    if (!tag) return core::unexpected(tag.error());
    switch (*tag) {
      case kNull:
        return EncodableValue();
      case kTrue:
        return EncodableValue(true);
      case kFalse:
        return EncodableValue(false);
      case kInt32: {
        auto v = little_endian<std::int32_t>();
        if (!v) return core::unexpected(v.error());
        return EncodableValue(*v);
      }
      case kInt64: {
        auto v = little_endian<std::int64_t>();
        if (!v) return core::unexpected(v.error());
        return EncodableValue(*v);
      }
      case kDouble: {
        auto v = little_endian<double>();
        if (!v) return core::unexpected(v.error());
        return EncodableValue(*v);
      }
      case kString: {
        auto n = size(1);
        if (!n) return core::unexpected(n.error());
        std::string s(reinterpret_cast<const char*>(in_.data() + pos_), *n);
        pos_ += *n;
        if (!core::is_valid_utf8(s)) return core::unexpected(CodecError::InvalidUtf8);
        return EncodableValue(std::move(s));
      }
      case kList: {
        if (depth >= kMaxNesting) return core::unexpected(CodecError::TooDeep);
        auto n = size(1);
        if (!n) return core::unexpected(n.error());
        // Not reserved for the count: the lists nested in it claim the same
        // bytes again, and reserving at every level made a few kilobytes ask
        // for megabytes. Growth stays within the items actually read.
        EncodableList list;
        for (std::size_t i = 0; i < *n; ++i) {
          auto v = value(depth + 1);
          if (!v) return core::unexpected(v.error());
          list.push_back(std::move(*v));
        }
        return EncodableValue(std::move(list));
      }
      case kMap: {
        if (depth >= kMaxNesting) return core::unexpected(CodecError::TooDeep);
        // A pair takes at least two bytes, one tag for the key and one for the value.
        auto n = size(2);
        if (!n) return core::unexpected(n.error());
        EncodableMap map;
        for (std::size_t i = 0; i < *n; ++i) {
          auto k = value(depth + 1);
          if (!k) return core::unexpected(k.error());
          auto v = value(depth + 1);
          if (!v) return core::unexpected(v.error());
          // emplace leaves the map as it was when the key is there already, so a repeated key
          // fails the whole message and no entry is silently replaced.
          if (!map.emplace(std::move(*k), std::move(*v)).second) {
            return core::unexpected(CodecError::DuplicateKey);
          }
        }
        return EncodableValue(std::move(map));
      }
      default:
        return core::unexpected(CodecError::UnknownTag);
    }
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode_value(const EncodableValue& value) {
  Writer w;
  w.value(value);
  return w.take();
}

CodecResult<EncodableValue> decode_value(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto v = r.value();
  if (!v) return v;
  if (!r.at_end()) return core::unexpected(CodecError::TrailingBytes);
  return v;
}

std::vector<std::uint8_t> encode_method_call(const MethodCall& call) {
  Writer w;
  w.value(EncodableValue(call.method));
  w.value(call.arguments);
  return w.take();
}

CodecResult<MethodCall> decode_method_call(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto name = r.value();
  if (!name) return core::unexpected(name.error());
  const auto* text = name->get_if<std::string>();
  // Tested before the arguments are read, so a call with an int32 as its name and nothing after it
  // gives MethodNameNotText and not Truncated.
  if (text == nullptr) return core::unexpected(CodecError::MethodNameNotText);
  auto args = r.value();
  if (!args) return core::unexpected(args.error());
  if (!r.at_end()) return core::unexpected(CodecError::TrailingBytes);
  return MethodCall{*text, std::move(*args)};
}

std::vector<std::uint8_t> encode_success_envelope(const EncodableValue& result) {
  Writer w;
  w.byte(0);
  w.value(result);
  return w.take();
}

std::vector<std::uint8_t> encode_error_envelope(std::string_view code, std::string_view message,
                                                const EncodableValue& details) {
  Writer w;
  w.byte(1);
  w.value(EncodableValue(std::string(code)));
  w.value(EncodableValue(std::string(message)));
  w.value(details);
  return w.take();
}

CodecResult<Envelope> decode_envelope(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto kind = r.byte();
  if (!kind) return core::unexpected(kind.error());
  Envelope env;
  if (*kind == 0) {
    auto v = r.value();
    if (!v) return core::unexpected(v.error());
    env.value = std::move(*v);
  } else if (*kind == 1) {
    env.success = false;
    auto code = r.value();
    if (!code) return core::unexpected(code.error());
    auto message = r.value();
    if (!message) return core::unexpected(message.error());
    auto details = r.value();
    if (!details) return core::unexpected(details.error());
    // All three values are read before their types are judged, so a reply that is cut short
    // reports the read error first.
    const auto* code_text = code->get_if<std::string>();
    if (code_text == nullptr) return core::unexpected(CodecError::BadEnvelope);
    env.error.code = *code_text;
    // A null message is accepted and leaves error.message empty; any other non-string is refused.
    // details may be of any type.
    if (const auto* m = message->get_if<std::string>()) env.error.message = *m;
    else if (!message->is_null()) return core::unexpected(CodecError::BadEnvelope);
    env.error.details = std::move(*details);
  } else {
    return core::unexpected(CodecError::BadEnvelope);
  }
  if (!r.at_end()) return core::unexpected(CodecError::TrailingBytes);
  return env;
}

}  // namespace platform::embedding
