// Test clips made at test time by the ffmpeg program: lossless H.264 and
// HEVC streams with one access unit delimiter per unit, cut into units, and
// ffmpeg's own NV12 decoding of them. For tests only.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/decode/video_decoder.h"

namespace platform::decode::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command; true when it exits 0.
inline bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Cuts an Annex-B stream before each access unit delimiter.
inline std::vector<Bytes> SplitAtDelimiters(const Bytes& s, VideoCodec codec) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const std::uint8_t h = s[i + 3];
    const bool aud = codec == VideoCodec::H264 ? (h & 0x1F) == 9 : ((h >> 1) & 0x3F) == 35;
    if (!aud) continue;
    cuts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    const std::size_t end = k + 1 < cuts.size() ? cuts[k + 1] : s.size();
    units.emplace_back(s.begin() + cuts[k], s.begin() + end);
  }
  return units;
}

// The encoder options of a lossless clip with delimiters and no B-frames.
inline std::string LosslessEncoder(VideoCodec codec) {
  return codec == VideoCodec::H264
             ? "-c:v libx264 -qp 0 -bf 0 -x264-params aud=1 -f h264"
             : "-c:v libx265 -x265-params lossless=1:aud=1:bframes=0:log-level=error -f hevc";
}

// Encodes `frames` of a moving test picture losslessly into `clip` in the
// pixel format `pix_fmt` and, when `nv12` is not empty, writes ffmpeg's own
// NV12 decoding of it there.
inline bool MakeLosslessClip(VideoCodec codec, int w, int h, int frames,
                             const std::filesystem::path& clip,
                             const std::filesystem::path& nv12 = {},
                             const std::string& pix_fmt = "yuv420p") {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  if (!Run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=" + size +
           ":rate=30 -frames:v " + std::to_string(frames) + " -pix_fmt " + pix_fmt + " " +
           LosslessEncoder(codec) + " '" + clip.string() + "'")) {
    return false;
  }
  return nv12.empty() || Run("ffmpeg -nostdin -hide_banner -loglevel error -y -i '" +
                             clip.string() + "' -pix_fmt nv12 -f rawvideo '" + nv12.string() +
                             "'");
}

}  // namespace platform::decode::test
