// Decodes H.264 or HEVC access units into NV12 pictures (libavcodec). One
// access unit is one packet: the caller has cut the stream already. Low
// latency: one decoding thread, no frame reordering delay beyond what the
// stream demands. Not thread-safe; one owner thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/expected.h"

namespace platform::decode {

enum class DecodeError {
  NoDecoder,     // the library has no decoder for the codec
  OpenFailed,    // the decoder could not be set up
  OutOfMemory,   // an input packet could not be allocated
  NotAccepting,  // output is pending: drain it, then offer the unit again
  InvalidData,   // the decoder refused the unit as corrupt
  Failed,        // any other decoder failure
};

std::string_view to_text(DecodeError e);

enum class VideoCodec { H264, Hevc };

// Pictures outside these bounds are dropped, and streams larger than the
// largest are refused before their pictures are allocated.
inline constexpr std::uint32_t kMinPictureSide = 64;
inline constexpr std::uint32_t kMaxPictureWidth = 3840;
inline constexpr std::uint32_t kMaxPictureHeight = 2160;

// One decoded picture, NV12: `height` luma rows of `stride` bytes at `luma`,
// then height / 2 rows of interleaved U, V, `stride` bytes apart, at
// `chroma`. Width and height are even (an odd last column or row is
// cropped). The planes live in memory the decoder shares with whoever keeps
// `owner`: they stay as they are for as long as a copy of `owner` is held,
// and nobody writes them (the decoder may still read the luma of a picture
// it predicts from).
struct Nv12Picture {
  const std::uint8_t* luma = nullptr;
  const std::uint8_t* chroma = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::int64_t timestamp = 0;  // as given to send()
  std::shared_ptr<const void> owner;
};

// Writes the picture packed (stride = width) into `out`, resized to fit.
void PackNv12(const Nv12Picture& picture, std::vector<std::uint8_t>& out);

class VideoDecoder {
 public:
  // Fails with NoDecoder or OpenFailed.
  [[nodiscard]] static core::Expected<std::unique_ptr<VideoDecoder>, DecodeError> create(
      VideoCodec codec);

  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;
  ~VideoDecoder();

  VideoCodec codec() const { return codec_; }

  // Offers one access unit. Fails with NotAccepting (nothing was taken),
  // InvalidData, OutOfMemory or Failed.
  [[nodiscard]] core::Expected<void, DecodeError> send(std::span<const std::uint8_t> access_unit,
                                                       std::int64_t timestamp, bool keyframe);

  // The next picture, or nullopt when the decoder needs more input. Pictures
  // that are not 8-bit 4:2:0 or lie outside the bounds are skipped and
  // counted. Fails with InvalidData or Failed.
  [[nodiscard]] core::Expected<std::optional<Nv12Picture>, DecodeError> receive();

  // Pictures skipped for their format or size.
  std::uint64_t skipped_pictures() const { return skipped_; }

 private:
  struct Av;
  VideoDecoder(VideoCodec codec, std::unique_ptr<Av> av);

  VideoCodec codec_;
  std::unique_ptr<Av> av_;
  std::uint64_t skipped_ = 0;
};

}  // namespace platform::decode
