// The binary codec of the method channel, used by both ends of every
// channel. Sans-I/O: bytes in, values out.
//
// value    := tag:u8 payload
//   0 null | 1 true | 2 false | 3 int32 (4 bytes LE) | 4 int64 (8 bytes LE)
//   5 double (8 bytes LE, IEEE 754) | 6 string: size, UTF-8 bytes
//   7 list: size, values | 8 map: size, key value pairs
// size     := unsigned LEB128, at most 2^31 - 1
// call     := value (string method name) value (arguments)
// envelope := 0 value (success) | 1 value (code) value (message) value (details)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/expected.h"
#include "platform/embedding/encodable_value.h"

namespace platform::embedding {

enum class CodecError {
  Truncated,         // the bytes end inside a value
  UnknownTag,        // a tag byte outside 0..8
  BadSize,           // a size that overflows or exceeds the bytes left
  InvalidUtf8,       // a string that is not well-formed UTF-8
  TooDeep,           // lists and maps nested past the limit
  DuplicateKey,      // a map holding one key twice
  TrailingBytes,     // bytes left after the last value
  MethodNameNotText, // a call whose first value is not a string
  BadEnvelope,       // an envelope tag other than 0 or 1, or an error code that is not a string
};

std::string_view to_text(CodecError e);

template <class T>
using CodecResult = core::Expected<T, CodecError>;

// Lists and maps nest at most this deep.
inline constexpr int kMaxNesting = 64;

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// An error reply of a method call.
struct MethodError {
  std::string code;
  std::string message;
  EncodableValue details;
};

// A decoded reply envelope: success with its value, or an error.
struct Envelope {
  bool success = true;
  EncodableValue value;  // the result on success
  MethodError error;     // on failure
};

std::vector<std::uint8_t> encode_value(const EncodableValue& value);
[[nodiscard]] CodecResult<EncodableValue> decode_value(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_method_call(const MethodCall& call);
[[nodiscard]] CodecResult<MethodCall> decode_method_call(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_success_envelope(const EncodableValue& result);
std::vector<std::uint8_t> encode_error_envelope(std::string_view code, std::string_view message,
                                                const EncodableValue& details);
[[nodiscard]] CodecResult<Envelope> decode_envelope(std::span<const std::uint8_t> bytes);

}  // namespace platform::embedding
