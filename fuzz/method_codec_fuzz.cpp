// Decodes any bytes as a method call and as a reply envelope; what decodes
// must encode to bytes that decode and encode to themselves again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/embedding/method_codec.h"

using namespace platform::embedding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto call = decode_method_call(in)) {
    const auto once = encode_method_call(*call);
    auto back = decode_method_call(once);
    if (!back || encode_method_call(*back) != once) std::abort();
  }
  if (auto env = decode_envelope(in); env && env->success) {
    const auto once = encode_success_envelope(env->value);
    auto back = decode_envelope(once);
    if (!back || encode_success_envelope(back->value) != once) std::abort();
  }
  return 0;
}
