#include "platform/decode/video_decoder.h"

#include "core/common/contain.h"
#include "platform/decode/chroma_interleave.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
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

namespace {

constexpr std::size_t kPlaneAlign = 64;
// Past each plane: what libavcodec's own pool leaves for its vector loops.
constexpr std::size_t kPlaneSlack = 16 + 64;

// `v` rounded up to a multiple of `to`.
std::size_t round_up(std::size_t v, std::size_t to) { return (v + to - 1) / to * to; }

std::size_t align_up(std::size_t v) { return round_up(v, kPlaneAlign); }

// Blocks start on a huge page's boundary so that the kernel can back each
// whole 2 MiB of a block with one page: a 1080p block is a thousand small
// pages otherwise, each a fault on first touch (costly on a virtual machine)
// and a TLB entry for every reference the decoder reads from.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kSmallPage = 4096;

// Whole huge pages when that adds at most an eighth (a 1080p block is a few
// KiB short of two): a block's tail past its last whole huge page is small
// pages otherwise.
std::size_t mapped_size(std::size_t size) {
  const std::size_t huge = round_up(size, kHugePage);
  if (huge - size <= size / 8) return huge;
  return round_up(size, kSmallPage);
}

// Fresh anonymous memory, zero as libavcodec's own buffers are (a damaged
// stream may show parts it never wrote); null without memory.
std::uint8_t* map_block(std::size_t size) {
  const std::size_t len = mapped_size(size);
  void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t start = round_up(at, kHugePage);
  if (start > at) munmap(p, start - at);
  const std::uintptr_t end = at + len + kHugePage;
  if (end > start + len) munmap(reinterpret_cast<void*>(start + len), end - (start + len));
  auto* block = reinterpret_cast<std::uint8_t*>(start);
  // Only a hint: without transparent huge pages the block is small pages.
  (void)madvise(block, len, MADV_HUGEPAGE);
  return block;
}

void unmap_block(std::uint8_t* block, std::size_t size) { munmap(block, mapped_size(size)); }

// Where a block's planes lie: the decoder's three (its luma plane is the
// picture's) and the picture's interleaved chroma, which only this file
// writes, apart from the luma so that the rows the decoder writes below the
// picture stay its own.
struct BlockLayout {
  int width = 0, height = 0, format = -1;  // the frame size it is made for
  std::array<int, 3> linesize{};
  std::array<std::size_t, 3> offset{};
  std::size_t chroma_offset = 0;
  std::size_t size = 0;
  bool operator==(const BlockLayout&) const = default;
};

BlockLayout layout_for(AVCodecContext* ctx, const AVFrame* f) {
  BlockLayout l;
  l.width = f->width;
  l.height = f->height;
  l.format = f->format;
  int w = f->width, h = f->height;
  int align[AV_NUM_DATA_POINTERS] = {};
  avcodec_align_dimensions2(ctx, &w, &h, align);
  for (int& a : align) a = std::max(a, 1);
  // Each plane's rows a multiple of its alignment; the luma rows as short
  // as that allows, since they are the picture's stride.
  const int lw = static_cast<int>(round_up(w, align[0]));
  const int cw = static_cast<int>(round_up((w + 1) / 2, std::max(align[1], align[2])));
  const int ch = (h + 1) / 2;
  l.linesize = {lw, cw, cw};
  const std::size_t luma = std::size_t(lw) * std::size_t(h);
  const std::size_t plane = std::size_t(cw) * std::size_t(ch);
  l.offset[0] = 0;
  l.offset[1] = align_up(luma + kPlaneSlack);
  l.offset[2] = align_up(l.offset[1] + plane + kPlaneSlack);
  l.chroma_offset = align_up(l.offset[2] + plane + kPlaneSlack);
  l.size = align_up(l.chroma_offset + std::size_t(lw) * std::size_t(ch) + kPlaneSlack);
  return l;
}

}  // namespace

// Picture memory shared by the decoder and the pictures' keepers. A block
// goes back to the free list only once libavcodec has dropped it and no
// keeper holds it; both hand-backs take the mutex, so a keeper's last read
// comes before the decoder's next write into the block.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
 public:
  struct Block {
    std::uint8_t* data = nullptr;
    bool in_decoder = false;
    int held = 0;
    // Keeps the pool while libavcodec has the block.
    std::shared_ptr<PicturePool> pool;
  };

  explicit PicturePool(const BlockLayout& layout) : layout_(layout) {}
  PicturePool(const PicturePool&) = delete;
  PicturePool& operator=(const PicturePool&) = delete;
  ~PicturePool() {
    for (Block* b : free_) destroy(b);
  }

  const BlockLayout& layout() const { return layout_; }

  // A free block for the decoder, or null without memory.
  Block* take() {
    Block* b = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        b = free_.back();
        free_.pop_back();
      }
    }
    if (b == nullptr) {
      b = new (std::nothrow) Block;
      if (b == nullptr) return nullptr;
      b->data = map_block(layout_.size);
      if (b->data == nullptr) {
        delete b;
        return nullptr;
      }
    }
    b->in_decoder = true;
    b->pool = shared_from_this();
    return b;
  }

  // libavcodec's free function for the buffers made of blocks.
  static void decoder_done(void* opaque, std::uint8_t*) noexcept {
    auto* b = static_cast<Block*>(opaque);
    // The pool may go with its last block: keep it through the call.
    const std::shared_ptr<PicturePool> pool = std::move(b->pool);
    core::contain([&] { pool->give_back(b, true); });
  }

  // A keeper's share of a block the decoder still has.
  std::shared_ptr<const void> hold(Block* b) {
    {
      std::lock_guard lock(mutex_);
      ++b->held;
    }
    return std::shared_ptr<const void>(
        b->data, [pool = shared_from_this(), b](const void*) { pool->give_back(b, false); });
  }

 private:
  void give_back(Block* b, bool from_decoder) {
    std::lock_guard lock(mutex_);
    if (from_decoder) {
      b->in_decoder = false;
    } else {
      --b->held;
    }
    if (b->in_decoder || b->held != 0) return;
    // A block the list has no room for is let go.
    core::contain([&] { free_.push_back(b); }, [&] { destroy(b); });
  }
  void destroy(Block* b) const {
    unmap_block(b->data, layout_.size);
    delete b;
  }

  const BlockLayout layout_;
  std::mutex mutex_;
  std::vector<Block*> free_;
};

struct VideoDecoder::Av {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  // The pool of the current frame size; pictures of an earlier size keep
  // theirs.
  std::shared_ptr<PicturePool> pool;
  ~Av() {
    // Every block the decoder has goes back before the pool is let go.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    pool.reset();
  }
};

namespace {

DecodeError from_av(int rc) {
  if (rc == AVERROR(EAGAIN)) return DecodeError::NotAccepting;
  if (rc == AVERROR_INVALIDDATA) return DecodeError::InvalidData;
  if (rc == AVERROR(ENOMEM)) return DecodeError::OutOfMemory;
  return DecodeError::Failed;
}

bool planar_420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// Whether the decoder writes pictures of `format` into blocks of the pool.
bool pooled(const AVCodecContext* ctx, int format) {
  return planar_420(format) && (ctx->codec->capabilities & AV_CODEC_CAP_DR1) != 0;
}

// The decoder writes 4:2:0 pictures into blocks of the pool: its planes are
// the picture's, the chroma interleaved beside them only when asked for.
int pool_picture_buffer(AVCodecContext* ctx, AVFrame* f, int flags) {
  auto* pool = static_cast<std::shared_ptr<PicturePool>*>(ctx->opaque);
  if (pool == nullptr || !pooled(ctx, f->format)) return avcodec_default_get_buffer2(ctx, f, flags);
  const BlockLayout layout = layout_for(ctx, f);
  if (!*pool || !((*pool)->layout() == layout)) {
    *pool = std::shared_ptr<PicturePool>(new (std::nothrow) PicturePool(layout));
    if (!*pool) return AVERROR(ENOMEM);
  }
  PicturePool::Block* b = (*pool)->take();
  if (b == nullptr) return AVERROR(ENOMEM);
  f->buf[0] = av_buffer_create(b->data, layout.size, &PicturePool::decoder_done, b, 0);
  if (f->buf[0] == nullptr) {
    PicturePool::decoder_done(b, b->data);
    return AVERROR(ENOMEM);
  }
  for (int i = 0; i < 3; ++i) {
    f->data[i] = b->data + layout.offset[i];
    f->linesize[i] = layout.linesize[i];
  }
  f->extended_data = f->data;
  return 0;
}

// libavcodec's get_buffer2: nothing thrown goes back into it.
int get_picture_buffer(AVCodecContext* ctx, AVFrame* f, int flags) noexcept {
  int rc = AVERROR(ENOMEM);
  core::contain([&] { rc = pool_picture_buffer(ctx, f, flags); });
  return rc;
}

}  // namespace

const std::uint8_t* PlanarChroma::interleaved() const {
  std::call_once(made_, [this] {
    for (std::size_t r = 0; r < rows_; ++r) {
      InterleaveChroma(u + r * stride, v + r * stride, out_ + r * out_stride_, pairs_);
    }
  });
  return out_;
}

void PackNv12(const Nv12Picture& p, std::vector<std::uint8_t>& out) {
  const std::size_t w = p.width, h = p.height;
  const std::uint8_t* chroma = p.nv12_chroma();
  out.resize(w * h * 3 / 2);
  for (std::size_t r = 0; r < h; ++r) std::memcpy(out.data() + r * w, p.luma + r * p.stride, w);
  for (std::size_t r = 0; r < h / 2; ++r) {
    std::memcpy(out.data() + w * h + r * w, chroma + r * p.stride, w);
  }
}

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
  av->ctx->opaque = &av->pool;
  av->ctx->get_buffer2 = get_picture_buffer;
  av->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // No AV_CODEC_FLAG2_FAST: with one thread it speeds nothing up, and it
  // drops the padding behind each unit that the H.264 bit reader, which does
  // not check where the unit ends, relies on when a damaged or hostile unit
  // sends it past the end.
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
  AVFrame* f = av_->frame;
  for (;;) {
    av_frame_unref(f);
    const int rc = avcodec_receive_frame(av_->ctx, f);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return std::nullopt;
    if (rc < 0) return core::unexpected(from_av(rc));

    const bool planar = planar_420(f->format);
    const bool nv12 = f->format == AV_PIX_FMT_NV12;
    if (!planar && !nv12) {
      ++skipped_;
      ++unshown_format_pictures_;
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format));
      unshown_format_ = name != nullptr ? name : "unknown";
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
    Nv12Picture pic;
    pic.width = static_cast<std::uint32_t>(w);
    pic.height = static_cast<std::uint32_t>(h);
    pic.timestamp = f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
    const auto u_stride = static_cast<std::size_t>(f->linesize[1]);
    const auto v_stride = static_cast<std::size_t>(f->linesize[2]);
    if (pooled(av_->ctx, f->format) && f->buf[0] != nullptr && f->buf[1] == nullptr &&
        u_stride == v_stride) {
      // A block of the pool, as get_picture_buffer gives every such picture:
      // the planes stay where the decoder wrote them, the chroma is
      // interleaved when a reader asks for it.
      auto* b = static_cast<PicturePool::Block*>(av_buffer_get_opaque(f->buf[0]));
      const std::size_t stride = static_cast<std::size_t>(f->linesize[0]);
      auto chroma = std::make_shared<const PlanarChroma>(
          f->data[1], f->data[2], static_cast<std::uint32_t>(u_stride),
          b->data + b->pool->layout().chroma_offset, static_cast<std::uint32_t>(stride),
          static_cast<std::uint32_t>(w / 2), static_cast<std::uint32_t>(h / 2), b->pool->hold(b));
      pic.luma = f->data[0];
      pic.planar = chroma.get();
      pic.stride = static_cast<std::uint32_t>(stride);
      pic.owner = std::move(chroma);
      return pic;
    }
    // Anything else is copied out, packed.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(w * h * 3 / 2);
    std::uint8_t* y_out = copy->data();
    const auto y_stride = static_cast<std::size_t>(f->linesize[0]);
    for (std::size_t r = 0; r < h; ++r) std::memcpy(y_out + r * w, f->data[0] + r * y_stride, w);
    std::uint8_t* uv_out = y_out + w * h;
    for (std::size_t r = 0; r < h / 2; ++r) {
      std::uint8_t* row = uv_out + r * w;
      if (nv12) {
        std::memcpy(row, f->data[1] + r * u_stride, w);
      } else {
        InterleaveChroma(f->data[1] + r * u_stride, f->data[2] + r * v_stride, row, w / 2);
      }
    }
    pic.luma = y_out;
    pic.chroma = uv_out;
    pic.stride = static_cast<std::uint32_t>(w);
    pic.owner = std::move(copy);
    return pic;
  }
}

}  // namespace platform::decode
