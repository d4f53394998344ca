// Decodes any payload; whatever decodes must encode again, and the encoding
// must decode to a message with the same encoding.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/wire/control_message.h"

using namespace core::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto message = decode_control_message(in);
  if (!message) {
    if (size > MAX_CONTROL_PAYLOAD && message.error().kind != WireError::Kind::PayloadTooLarge)
      std::abort();
    return 0;
  }
  auto framed = encode_control_message(*message);
  if (!framed) std::abort();
  const std::size_t len = framed->size() - CONTROL_LENGTH_PREFIX_LEN;
  // Shortest varints and no trailing bytes: never longer than the input.
  if (len > size) std::abort();
  const std::uint32_t prefix = (std::uint32_t{(*framed)[0]} << 24) |
                               (std::uint32_t{(*framed)[1]} << 16) |
                               (std::uint32_t{(*framed)[2]} << 8) | (*framed)[3];
  if (prefix != len) std::abort();
  const auto payload = std::span<const std::uint8_t>(*framed).subspan(4);
  auto again = decode_control_message(payload);
  if (!again) std::abort();
  auto reframed = encode_control_message(*again);
  if (!reframed || *reframed != *framed) std::abort();
  if (control_tag(*again) != control_tag(*message)) std::abort();
  return 0;
}
