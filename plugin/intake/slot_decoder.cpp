/*
 * Queues encoded units for one camera slot and decodes them on a thread of its own. Callers and
 * the worker share the queue, the stop flag and the drop count under queue_mutex_; decoding
 * happens outside that lock, so a slow decoder does not hold up callers. The decoder is made, used
 * and freed on the worker. When units come in too fast, old ones are discarded.
 */
#include "plugin/intake/slot_decoder.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/common/contain.h"

namespace vx_texture {

using platform::decode::DecodeError;
using platform::decode::VideoCodec;
using platform::decode::VideoDecoder;

std::error_code LaunchThread(std::thread& thread, std::function<void()> body) {
  try {
    thread = std::thread(std::move(body));
    return {};
  } catch (const std::system_error& e) {
    return e.code();
  }
}

SlotDecoder::SlotDecoder(std::uint8_t slot_index, PictureSink& sink, Notice notice)
    : slot_index_(slot_index), sink_(sink), notice_(std::move(notice)) {}

SlotDecoder::~SlotDecoder() { Stop(); }

std::error_code SlotDecoder::Start(const ThreadLauncher& launch) {
  // Whatever the thread throws ends it, not the process.
  auto body = [this] { core::contain([this] { SlotDecoderThread(); }); };
  return launch ? launch(thread_, body) : LaunchThread(thread_, body);
}

void SlotDecoder::Stop() {
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between its check
    // and its wait. Stop may run again, as from the destructor; by then there is no joinable
    // thread left.
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
    queue_.clear();
  }
  queue_cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SlotDecoder::Enqueue(EncodedFrame frame) {
  {
    std::lock_guard lock(queue_mutex_);
    if (stop_) return;
    // A key frame can be decoded without the units before it, so those are discarded uncounted.
    // Otherwise a full queue loses its oldest unit, and that loss is counted.
    if (frame.keyframe) {
      queue_.clear();
    } else if (queue_.size() >= kMaxQueued) {
      queue_.pop_front();
      ++queue_drops_;
    }
    queue_.push_back(std::move(frame));
  }
  queue_cv_.notify_one();
}

void SlotDecoder::ClearQueue() {
  std::lock_guard lock(queue_mutex_);
  queue_.clear();
}

std::uint64_t SlotDecoder::queue_drops() const {
  std::lock_guard lock(queue_mutex_);
  return queue_drops_;
}

std::vector<std::uint64_t> SlotDecoder::QueuedTimestamps() const {
  std::lock_guard lock(queue_mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& f : queue_) out.push_back(f.timestamp_us);
  return out;
}

void SlotDecoder::SlotDecoderThread() {
  const std::string name = fmt::format("vx-slot-{}", slot_index_);
  pthread_setname_np(pthread_self(), name.c_str());
  // Above normal where the process may raise it; refused otherwise.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5);
  for (;;) {
    EncodedFrame frame;
    bool more_waiting = false;
    {
      std::unique_lock lock(queue_mutex_);
      queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      frame = std::move(queue_.front());
      queue_.pop_front();
      // Sampled under the lock: a waiting unit makes Drain tell the sink that no preview is
      // allowed for this one's pictures.
      more_waiting = !queue_.empty();
    }
    DecodeAccessUnit(frame, more_waiting);
  }
  decoder_.reset();
}

bool SlotDecoder::EnsureDecoder(std::uint8_t codec) {
  const VideoCodec wanted = codec == 2 ? VideoCodec::Hevc : VideoCodec::H264;
  // The raw code is compared, so going from 1 to 3 rebuilds the decoder though both map to H264. A
  // failed create leaves no decoder, and the next unit tries again.
  if (decoder_ && codec_ == codec) return true;
  decoder_.reset();
  // This count belongs to the old decoder; unshown_told_ is kept, so a rebuild does not repeat a
  // notice already given.
  unshown_seen_ = 0;
  codec_ = codec;
  auto made = VideoDecoder::create(wanted);
  if (!made) return false;
  decoder_ = std::move(*made);
  return true;
}

void SlotDecoder::Drain(bool preview_allowed) {
  for (int round = 0; round < kDrainRounds; ++round) {
    auto picture = decoder_->receive();
    NoticeUnshownFormat();
    if (!picture || !*picture) return;
    // A shown picture re-arms the notice, so a later return to the same unshown format is told
    // again.
    unshown_told_.clear();
    const platform::decode::Nv12Picture& p = **picture;
    sink_.StoreSlotPicture(slot_index_, p, static_cast<std::uint64_t>(p.timestamp),
                           preview_allowed);
  }
}

void SlotDecoder::NoticeUnshownFormat() {
  if (decoder_->unshown_format_pictures() == unshown_seen_) return;
  unshown_seen_ = decoder_->unshown_format_pictures();
  const std::string_view format = decoder_->unshown_format();
  if (format == unshown_told_) return;
  unshown_told_ = format;
  // Named as the window names the slot.
  const std::string line = fmt::format(
      "CAM {}: the phone's pictures are in the pixel format {}, which the decoder does not show "
      "(it shows 8-bit 4:2:0 only)",
      slot_index_ + 1, format);
  if (notice_) {
    notice_(line);
  } else {
    fmt::print(stderr, "{}\n", line);
  }
}

void SlotDecoder::DecodeAccessUnit(const EncodedFrame& frame, bool more_waiting) {
  if (!EnsureDecoder(frame.codec)) {
    ++dropped_units_;
    return;
  }
  // The picture time travels in 100-ns units.
  const auto time = static_cast<std::int64_t>(frame.timestamp_us * 10);
  auto sent = decoder_->send(frame.data, time, frame.keyframe);
  if (!sent && sent.error() == DecodeError::NotAccepting) {
    // Output was pending: take it, then offer the unit again, so that a key
    // frame is not lost to a full decoder.
    Drain(!more_waiting);
    sent = decoder_->send(frame.data, time, frame.keyframe);
  }
  // If the decoder still does not accept after the drain, the unit is lost, but pictures may be
  // ready, so the drain below still runs. Another error returns without it.
  if (!sent) {
    ++dropped_units_;
    if (sent.error() != DecodeError::NotAccepting) return;
  }
  Drain(!more_waiting);
}

}  // namespace vx_texture
