// Splits any buffer (first byte picks the codec) and checks that the units
// are in order, inside the input, each right behind a start code, and that
// the cache puts exactly the stored sets in front of a frame.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/media/nal_units.h"

using namespace core::media;
using core::wire::CodecId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr CodecId kCodecs[] = {CodecId::H264, CodecId::Hevc, CodecId::Reserved3,
                                 CodecId::Reserved16, CodecId::Pcm16};
  const CodecId codec = kCodecs[data[0] % 5];
  const std::span<const std::uint8_t> au(data + 1, size - 1);

  const auto units = split_nal_units(au, codec);
  const std::uint8_t* prev_end = au.data();
  for (const NalUnit& u : units) {
    if (u.bytes.empty()) std::abort();
    const std::uint8_t* begin = u.bytes.data();
    if (begin < prev_end + 3 || begin + u.bytes.size() > au.data() + au.size()) std::abort();
    if (begin[-1] != 1 || begin[-2] != 0 || begin[-3] != 0) std::abort();
    if (u.type != nal_unit_type(begin[0], codec)) std::abort();
    prev_end = begin + u.bytes.size();
  }
  // After the last unit only empty units may follow: start codes back to back
  // up to the end.
  if (!units.empty() && prev_end != au.data() + au.size()) {
    const std::span<const std::uint8_t> tail(prev_end, au.data() + au.size());
    if (tail.size() < 3 || tail[0] != 0 || tail[1] != 0 || tail.back() != 1 ||
        !split_nal_units(tail, codec).empty())
      std::abort();
  }

  ParameterSetCache cache;
  cache.update(au, codec);
  const auto out = cache.prepend(au);
  std::size_t sets = 0;
  for (const auto* s : {&cache.vps, &cache.sps, &cache.pps})
    if (*s) sets += 4 + (*s)->size();
  if (out.size() != sets + au.size()) std::abort();
  if (!std::equal(au.begin(), au.end(), out.begin() + static_cast<std::ptrdiff_t>(sets)))
    std::abort();
  return 0;
}
