// Random geometries, shard bytes and loss patterns through the erasure code:
// any `data` shards must rebuild the lost data shards exactly, fewer must be
// refused, and every kernel must give the encoder's bytes (one kernel an
// input, picked by the input, the scalar one among them).
//
// Most inputs draw a small geometry: enough outputs for every kernel's group
// sizes, and shards up to 320 bytes, past the 256 where the widest kernels
// take four 64-byte blocks a step, while data x parity x length stays within
// a budget: long shards come with few outputs, many outputs with short
// shards, so every input costs about the same. One in sixteen draws any
// geometry up to 255 shards with a bounded matrix and at most two bytes a
// shard. Losses are capped so the matrix inversion stays small: a wide code
// at full size with a hundred losses costs tens of milliseconds an input and
// starves the search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/fec/gf256.h"

using core::fec::FecCodec;
using core::fec::FecError;

namespace {

class Input {
 public:
  Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint8_t byte() { return i_ < n_ ? p_[i_++] : 0; }
  bool bit() {
    if (bits_left_ == 0) {
      bits_ = byte();
      bits_left_ = 8;
    }
    --bits_left_;
    return (bits_ >> bits_left_) & 1;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::uint8_t bits_ = 0;
  int bits_left_ = 0;
};

constexpr std::size_t MAX_LOST = 16;
constexpr std::size_t MAX_SMALL_LEN = 320;
// Bytes of products a kernel computes for one small-geometry input.
constexpr std::size_t SMALL_BUDGET = 4096;
// Caps data times parity shards of a wide code: 255 data shards, or 254
// parity shards, but not both at once.
constexpr std::size_t MAX_WIDE_PRODUCT = 2048;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  Input in(data, size);
  const bool wide = in.byte() < 16;
  const std::size_t d = 1 + in.byte() % (wide ? 255 : 12);
  const std::size_t p =
      in.byte() % (wide ? std::min(256 - d, MAX_WIDE_PRODUCT / d + 1) : 17);
  const auto& kernels = core::fec::gf_available_kernels();
  const core::fec::GfKernel kernel = kernels[in.byte() % kernels.size()];
  std::size_t len = 0;
  if (wide) {
    len = in.byte() % 3;
  } else {
    const std::size_t cap =
        std::min(MAX_SMALL_LEN, SMALL_BUDGET / (d * std::max<std::size_t>(p, 1)));
    const std::size_t hi = in.byte();
    len = (hi << 8 | in.byte()) % (cap + 1);
  }
  auto codec = FecCodec::create(d, p);
  check(codec.has_value());

  std::vector<std::vector<std::uint8_t>> shards(d,
                                                std::vector<std::uint8_t>(len));
  for (auto& s : shards)
    for (auto& b : s) b = in.byte();
  const std::vector<std::span<const std::uint8_t>> views(shards.begin(),
                                                         shards.end());
  auto parity = codec->encode(views);
  check(parity.has_value() && parity->size() == p);

  // The picked kernel agrees with the encoder on the parity product.
  std::vector<std::uint8_t> m(p * d);
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k < d; ++k)
      m[j * d + k] = core::fec::gf_inv(static_cast<std::uint8_t>((d + j) ^ k));
  std::vector<const std::uint8_t*> src;
  for (auto& s : shards) src.push_back(s.data());
  std::vector<std::vector<std::uint8_t>> out(p, std::vector<std::uint8_t>(len));
  std::vector<std::uint8_t*> dst;
  for (auto& o : out) dst.push_back(o.data());
  core::fec::gf_dot_rows(kernel, m.data(), d, src.data(), p, dst.data(), len);
  check(out == *parity);

  std::vector<std::optional<std::vector<std::uint8_t>>> slots(shards.begin(),
                                                              shards.end());
  for (auto& q : *parity) slots.emplace_back(q);
  std::size_t present = 0;
  std::size_t lost = 0;
  bool data_lost = false;
  for (std::size_t i = 0; i < d + p; ++i) {
    if (lost < MAX_LOST && in.bit()) {
      ++lost;
      slots[i].reset();
      data_lost |= i < d;
    } else {
      ++present;
    }
  }
  const auto before = slots;
  auto result = codec->reconstruct(slots);
  if (!data_lost) {
    check(result.has_value() && slots == before);
  } else if (present >= d) {
    check(result.has_value());
    for (std::size_t i = 0; i < d; ++i) check(slots[i] == shards[i]);
    for (std::size_t i = d; i < d + p; ++i) check(slots[i] == before[i]);
  } else {
    check(!result &&
          result.error() == FecError::insufficient_shards(present, d));
    check(slots == before);
  }
  return 0;
}
