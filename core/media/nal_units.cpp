#include "core/media/nal_units.h"

#include <cstring>

namespace core::media {
namespace {

struct StartCode {
  std::size_t at;          // first byte of the start code
  std::size_t unit_start;  // first byte behind it
};

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void store(std::optional<std::vector<std::uint8_t>>& slot,
           std::span<const std::uint8_t> unit) {
  slot.emplace(unit.begin(), unit.end());
}

}  // namespace

std::uint8_t nal_unit_type(std::uint8_t b, wire::CodecId codec) {
  switch (codec) {
    case wire::CodecId::H264:
      return b & 0x1F;
    case wire::CodecId::Hevc:
      return (b >> 1) & 0x3F;
    case wire::CodecId::Reserved3:
    case wire::CodecId::Reserved16:
    case wire::CodecId::Pcm16:
      return b;
  }
  return b;  // the header parser admits no other codec
}

std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> au,
                                     wire::CodecId codec) {
  std::vector<NalUnit> units;
  const std::size_t len = au.size();
  if (len == 0 || len > MAX_SPLIT_INPUT) return units;

  // Every start code ends in a 0x01 behind two zeros, and 0x01 is rare in
  // coded data, so memchr finds the candidates far faster than a byte loop.
  // A third zero in front makes it the four-byte form; it cannot belong to
  // the code before, which ends in its own 0x01.
  std::vector<StartCode> codes;
  const std::uint8_t* base = au.data();
  std::size_t j = 2;
  while (j < len) {
    const void* hit = std::memchr(base + j, 1, len - j);
    if (!hit) break;
    j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[j - 1] == 0 && base[j - 2] == 0) {
      const std::size_t at = j >= 3 && base[j - 3] == 0 ? j - 3 : j - 2;
      codes.push_back({at, j + 1});
      j += 3;  // the next code's 0x01 lies at least three bytes on
    } else {
      ++j;
    }
  }

  units.reserve(codes.size());
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t begin = codes[k].unit_start;
    const std::size_t end = k + 1 < codes.size() ? codes[k + 1].at : len;
    if (end <= begin) continue;  // back-to-back start codes, or one at the end
    units.push_back({au.subspan(begin, end - begin), nal_unit_type(au[begin], codec)});
  }
  return units;
}

bool ParameterSetCache::update(std::span<const std::uint8_t> au,
                               wire::CodecId codec) {
  if (codec != wire::CodecId::H264 && codec != wire::CodecId::Hevc) return false;
  const bool hevc = codec == wire::CodecId::Hevc;
  bool has_vps = !hevc, has_sps = false, has_pps = false;
  for (const NalUnit& u : split_nal_units(au, codec)) {
    if (hevc && u.type == HEVC_NAL_VPS) {
      store(vps, u.bytes);
      has_vps = true;
    } else if (u.type == (hevc ? HEVC_NAL_SPS : H264_NAL_SPS)) {
      store(sps, u.bytes);
      has_sps = true;
    } else if (u.type == (hevc ? HEVC_NAL_PPS : H264_NAL_PPS)) {
      store(pps, u.bytes);
      has_pps = true;
    }
  }
  return has_vps && has_sps && has_pps;
}

std::vector<std::uint8_t> ParameterSetCache::prepend(
    std::span<const std::uint8_t> au) const {
  std::vector<std::uint8_t> out;
  // Room for typical parameter sets, so the common case allocates once.
  out.reserve(au.size() + 128);
  for (const auto* set : {&vps, &sps, &pps}) {
    if (!*set) continue;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), (*set)->begin(), (*set)->end());
  }
  out.insert(out.end(), au.begin(), au.end());
  return out;
}

}  // namespace core::media
