// Decodes H.264 or HEVC access units into NV12 pictures (libavcodec). One
// access unit is one packet: the caller has cut the stream already. Low
// latency: one decoding thread, no frame reordering delay beyond what the
// stream demands. Not thread-safe; one owner thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

// A pooled picture's chroma as the decoder wrote it, planar: U rows at `u`
// and V rows at `v`, `stride` bytes apart. The NV12 rows are made from them
// only when first asked for, since a reader that scales the picture down
// reads few of them. Lives as long as its picture's owner; `block` keeps
// the memory of the planes and of the interleaved rows.
class PlanarChroma {
 public:
  PlanarChroma(const std::uint8_t* u, const std::uint8_t* v, std::uint32_t stride,
               std::uint8_t* interleaved, std::uint32_t interleaved_stride, std::uint32_t pairs,
               std::uint32_t rows, std::shared_ptr<const void> block)
      : u(u), v(v), stride(stride), out_(interleaved), out_stride_(interleaved_stride),
        pairs_(pairs), rows_(rows), block_(std::move(block)) {}
  PlanarChroma(const PlanarChroma&) = delete;
  PlanarChroma& operator=(const PlanarChroma&) = delete;

  // The interleaved rows, `interleaved_stride` bytes apart: made on the
  // first call (from any thread), the same bytes afterwards.
  const std::uint8_t* interleaved() const;

  const std::uint8_t* const u;
  const std::uint8_t* const v;
  const std::uint32_t stride;

 private:
  mutable std::once_flag made_;
  std::uint8_t* const out_;
  const std::uint32_t out_stride_, pairs_, rows_;
  const std::shared_ptr<const void> block_;
};

// One decoded picture, NV12: `height` luma rows of `stride` bytes at `luma`,
// then height / 2 rows of interleaved U, V, `stride` bytes apart, at
// `chroma`, or, where `planar` is set, made from it when asked for
// (nv12_chroma()). Width and height are even (an odd last column or row is
// cropped). The planes live in memory the decoder shares with whoever keeps
// `owner`: they stay as they are for as long as a copy of `owner` is held,
// and nobody writes them (the decoder may still read the planes of a
// picture it predicts from).
struct Nv12Picture {
  const std::uint8_t* luma = nullptr;
  const std::uint8_t* chroma = nullptr;  // null where `planar` is set
  const PlanarChroma* planar = nullptr;  // kept by `owner`
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::int64_t timestamp = 0;  // as given to send()
  std::shared_ptr<const void> owner;

  // The interleaved chroma rows, `stride` bytes apart.
  const std::uint8_t* nv12_chroma() const { return planar ? planar->interleaved() : chroma; }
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
  // Of those, the ones skipped for their format, and the name of the last
  // one's pixel format ("yuv444p"; empty before one).
  std::uint64_t unshown_format_pictures() const { return unshown_format_pictures_; }
  std::string_view unshown_format() const { return unshown_format_; }

 private:
  struct Av;
  VideoDecoder(VideoCodec codec, std::unique_ptr<Av> av);

  VideoCodec codec_;
  std::unique_ptr<Av> av_;
  std::uint64_t skipped_ = 0;
  std::uint64_t unshown_format_pictures_ = 0;
  std::string unshown_format_;
};

}  // namespace platform::decode
