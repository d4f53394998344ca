#include "platform/decode/video_decoder.h"

#include "platform/decode/chroma_interleave.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace platform::decode {

std::string_view to_text(DecodeError e) {
  switch (e) {
    case DecodeError::NoDecoder:
      return "no decoder for this codec";
    case DecodeError::OpenFailed:
      return "decoder could not be opened";
    case DecodeError::OutOfMemory:
      return "out of memory for the access unit";
    case DecodeError::NotAccepting:
      return "decoder has output pending";
    case DecodeError::InvalidData:
      return "access unit refused as invalid";
    case DecodeError::Failed:
      return "decoder failed";
  }
  return "unknown decode error";
}

struct VideoDecoder::Av {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~Av() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

namespace {

DecodeError from_av(int rc) {
  if (rc == AVERROR(EAGAIN)) return DecodeError::NotAccepting;
  if (rc == AVERROR_INVALIDDATA) return DecodeError::InvalidData;
  if (rc == AVERROR(ENOMEM)) return DecodeError::OutOfMemory;
  return DecodeError::Failed;
}

}  // namespace

core::Expected<std::unique_ptr<VideoDecoder>, DecodeError> VideoDecoder::create(VideoCodec codec) {
  // A damaged unit is an ordinary event on a lossy link; the decoder's own
  // complaints about it would flood the log.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
  const AVCodec* c =
      avcodec_find_decoder(codec == VideoCodec::Hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (c == nullptr) return core::unexpected(DecodeError::NoDecoder);
  auto av = std::make_unique<Av>();
  av->ctx = avcodec_alloc_context3(c);
  av->packet = av_packet_alloc();
  av->frame = av_frame_alloc();
  if (av->ctx == nullptr || av->packet == nullptr || av->frame == nullptr) {
    return core::unexpected(DecodeError::OpenFailed);
  }
  av->ctx->thread_count = 1;
  av->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // The stream's own size is refused before any picture buffer is made.
  av->ctx->max_pixels = std::int64_t{kMaxPictureWidth} * kMaxPictureHeight;
  if (avcodec_open2(av->ctx, c, nullptr) < 0) return core::unexpected(DecodeError::OpenFailed);
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(codec, std::move(av)));
}

VideoDecoder::VideoDecoder(VideoCodec codec, std::unique_ptr<Av> av)
    : codec_(codec), av_(std::move(av)) {}

VideoDecoder::~VideoDecoder() = default;

core::Expected<void, DecodeError> VideoDecoder::send(std::span<const std::uint8_t> access_unit,
                                                     std::int64_t timestamp, bool keyframe) {
  if (access_unit.empty()) return core::unexpected(DecodeError::InvalidData);
  if (access_unit.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return core::unexpected(DecodeError::InvalidData);
  }
  AVPacket* p = av_->packet;
  av_packet_unref(p);
  if (av_new_packet(p, static_cast<int>(access_unit.size())) < 0) {
    return core::unexpected(DecodeError::OutOfMemory);
  }
  std::memcpy(p->data, access_unit.data(), access_unit.size());
  p->pts = timestamp;
  p->dts = timestamp;
  if (keyframe) p->flags |= AV_PKT_FLAG_KEY;
  const int rc = avcodec_send_packet(av_->ctx, p);
  av_packet_unref(p);
  if (rc < 0) return core::unexpected(from_av(rc));
  return {};
}

core::Expected<std::optional<Nv12Picture>, DecodeError> VideoDecoder::receive() {
  return receive(nv12_);
}

core::Expected<std::optional<Nv12Picture>, DecodeError> VideoDecoder::receive(
    std::vector<std::uint8_t>& storage) {
  AVFrame* f = av_->frame;
  for (;;) {
    av_frame_unref(f);
    const int rc = avcodec_receive_frame(av_->ctx, f);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return core::unexpected(from_av(rc));

    const bool planar = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    const bool nv12 = f->format == AV_PIX_FMT_NV12;
    if (!planar && !nv12) {
      ++skipped_;
      continue;
    }
    if (f->width < static_cast<int>(kMinPictureSide) ||
        f->height < static_cast<int>(kMinPictureSide) ||
        f->width > static_cast<int>(kMaxPictureWidth) ||
        f->height > static_cast<int>(kMaxPictureHeight)) {
      ++skipped_;
      continue;
    }
    const std::size_t w = static_cast<std::size_t>(f->width) & ~std::size_t{1};
    const std::size_t h = static_cast<std::size_t>(f->height) & ~std::size_t{1};
    // Rows shorter than the picture cannot be read whole.
    const bool rows_ok = planar ? (f->linesize[0] >= static_cast<int>(w) &&
                                   f->linesize[1] >= static_cast<int>(w / 2) &&
                                   f->linesize[2] >= static_cast<int>(w / 2))
                                : (f->linesize[0] >= static_cast<int>(w) &&
                                   f->linesize[1] >= static_cast<int>(w));
    if (!rows_ok) {
      ++skipped_;
      continue;
    }
    storage.resize(w * h * 3 / 2);
    std::uint8_t* y_out = storage.data();
    const auto y_stride = static_cast<std::size_t>(f->linesize[0]);
    if (y_stride == w) {
      std::memcpy(y_out, f->data[0], w * h);
    } else {
      for (std::size_t r = 0; r < h; ++r) std::memcpy(y_out + r * w, f->data[0] + r * y_stride, w);
    }
    std::uint8_t* uv_out = storage.data() + w * h;
    for (std::size_t r = 0; r < h / 2; ++r) {
      std::uint8_t* row = uv_out + r * w;
      if (nv12) {
        std::memcpy(row, f->data[1] + r * static_cast<std::size_t>(f->linesize[1]), w);
        continue;
      }
      InterleaveChroma(f->data[1] + r * static_cast<std::size_t>(f->linesize[1]),
                       f->data[2] + r * static_cast<std::size_t>(f->linesize[2]), row, w / 2);
    }
    Nv12Picture pic;
    pic.bytes = storage;
    pic.width = static_cast<std::uint32_t>(w);
    pic.height = static_cast<std::uint32_t>(h);
    pic.stride = static_cast<std::uint32_t>(w);
    pic.timestamp = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
    return pic;
  }
}

}  // namespace platform::decode
