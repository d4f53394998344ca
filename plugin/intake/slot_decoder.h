// One camera slot's decoding: a queue of at most two encoded access units
// filled by the core's callbacks, and a thread ("vx-slot-N") that decodes
// them to NV12 with libavcodec and hands every picture to the compositor.
// Latency stays bounded at the cost of dropped frames: a key frame discards
// everything queued before it, and at most one older frame waits behind the
// newest.
//
// Threads: Enqueue and ClearQueue from any thread (the core's workers, the
// platform thread), taking only the queue mutex; the decoder, its codec and
// the picture geometry belong to the slot thread alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/decode/video_decoder.h"

namespace vx_texture {

// One queued access unit.
struct EncodedFrame {
  std::vector<std::uint8_t> data;  // as received, start codes included
  std::uint8_t codec = 0;          // CodecId: 2 is HEVC, anything else H.264
  bool keyframe = false;
  std::uint64_t timestamp_us = 0;
};

// Where decoded pictures go (the compositor's StoreSlotFrame).
class PictureSink {
 public:
  virtual ~PictureSink() = default;
  virtual void StoreSlotFrame(std::uint8_t slot, const std::uint8_t* data, std::uint32_t width,
                              std::uint32_t height, std::uint32_t stride,
                              std::uint64_t timestamp_100ns, bool preview_allowed) = 0;
  // The same picture as its decoder shares it: the sink may keep
  // `picture.owner`, and with it the planes, instead of copying them. Unless
  // a sink takes it so, the picture is packed and copied.
  virtual void StoreSlotPicture(std::uint8_t slot, const platform::decode::Nv12Picture& picture,
                                std::uint64_t timestamp_100ns, bool preview_allowed) {
    std::vector<std::uint8_t> packed;
    platform::decode::PackNv12(picture, packed);
    StoreSlotFrame(slot, packed.data(), picture.width, picture.height, picture.width,
                   timestamp_100ns, preview_allowed);
  }
};

// Starts `body` on `thread`; returns the error when no thread could be made.
// Tests inject a failing one.
using ThreadLauncher = std::function<std::error_code(std::thread&, std::function<void()>)>;
std::error_code LaunchThread(std::thread& thread, std::function<void()> body);

class SlotDecoder {
 public:
  static constexpr std::size_t kMaxQueued = 2;
  // The decoder's drain rounds after each access unit.
  static constexpr int kDrainRounds = 4;

  // Writes one line for a person reading the studio's log.
  using Notice = std::function<void(const std::string&)>;

  // Without `notice`, lines go to standard error.
  SlotDecoder(std::uint8_t slot_index, PictureSink& sink, Notice notice = {});
  SlotDecoder(const SlotDecoder&) = delete;
  SlotDecoder& operator=(const SlotDecoder&) = delete;
  ~SlotDecoder();

  std::uint8_t slot_index() const { return slot_index_; }

  // Starts the slot thread; the launcher's error when it cannot.
  std::error_code Start(const ThreadLauncher& launch = {});
  // Sets `stop`, discards the queue, wakes and joins the thread. Idempotent.
  void Stop();

  // Queues one unit (the copy is made by the caller): dropped once stopped;
  // a key frame empties the queue first; otherwise the oldest goes when two
  // wait.
  void Enqueue(EncodedFrame frame);
  void ClearQueue();
  // The timestamps of the units waiting, oldest first.
  std::vector<std::uint64_t> QueuedTimestamps() const;

  // Slot-thread work, callable directly on a slot without a thread.
  // Makes the decoder for `codec` unless one for it exists; false when it
  // cannot be made (the next frame tries again).
  bool EnsureDecoder(std::uint8_t codec);
  // Decodes one unit and stores every picture it yields; a unit refused
  // because output was pending is offered once more after the drain.
  void DecodeAccessUnit(const EncodedFrame& frame, bool more_waiting);
  platform::decode::VideoDecoder* decoder() { return decoder_.get(); }

  // Units the decoder refused (counted by the slot thread).
  std::uint64_t dropped_units() const { return dropped_units_; }
  // Units dropped from the queue by the two-frame rule (not the key-frame
  // flush or a stop).
  std::uint64_t queue_drops() const;

 private:
  void SlotDecoderThread();
  // Takes up to kDrainRounds pictures out of the decoder.
  void Drain(bool preview_allowed);
  // Says once that the stream's pictures are in a format the decoder does
  // not show, else the slot keeps its last picture without a word.
  void NoticeUnshownFormat();

  const std::uint8_t slot_index_;
  PictureSink& sink_;
  const Notice notice_;

  mutable std::mutex queue_mutex_;  // guards queue_ and stop_; taken alone
  std::condition_variable queue_cv_;
  std::deque<EncodedFrame> queue_;
  bool stop_ = false;
  std::uint64_t queue_drops_ = 0;
  std::thread thread_;

  // Slot thread only.
  std::unique_ptr<platform::decode::VideoDecoder> decoder_;
  std::uint8_t codec_ = 0;
  std::uint64_t dropped_units_ = 0;
  std::uint64_t unshown_seen_ = 0;  // the decoder's count at the last look
  std::string unshown_told_;        // the format last told of; cleared by a shown picture
};

}  // namespace vx_texture
