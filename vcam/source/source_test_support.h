// Test support for the media source: a fake clock whose timer waits move
// time on at once, and helpers that ask for a format, take events and
// sample pictures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/mf/media_source.h"
#include "vcam/source/media_source.h"
#include "vcam/source/pacing_clock.h"

namespace vantorelix::winmf::testing {

using platform::com::ComPtr;

// Virtual time: a timer wait or a sleep advances it by what was asked (a
// wait by at most its cap) and records the request.
class FakeClock final : public PacingClock {
 public:
  explicit FakeClock(bool with_timer = true) : with_timer_(with_timer) {}

  std::int64_t NowNs() override { return now_ns_.load(); }
  std::int64_t SystemTime100ns() override { return now_ns_.load() / 100; }
  std::shared_ptr<PacingTimer> CreateTimer() override {
    if (!with_timer_) return nullptr;
    return std::make_shared<Timer>(this);
  }
  void SleepUs(std::int64_t us) override {
    std::lock_guard lock(mutex_);
    sleeps_us.push_back(us);
    now_ns_ += us * 1000;
  }
  void Advance(std::int64_t ns) { now_ns_ += ns; }

  std::mutex mutex_;
  std::vector<std::int64_t> timer_sets_us;  // SetRelative arguments
  std::vector<std::int64_t> sleeps_us;

 private:
  class Timer final : public PacingTimer {
   public:
    explicit Timer(FakeClock* c) : clock_(c) {}
    bool SetRelative(std::int64_t due_us) override {
      std::lock_guard lock(clock_->mutex_);
      clock_->timer_sets_us.push_back(due_us);
      due_ns_ = clock_->now_ns_.load() + due_us * 1000;
      return true;
    }
    void Wait(std::uint32_t max_ms) override {
      std::int64_t now = clock_->now_ns_.load();
      std::int64_t until = std::min<std::int64_t>(
          due_ns_, now + std::int64_t{max_ms} * 1'000'000);
      if (until > now) clock_->now_ns_ = until;
    }

   private:
    FakeClock* clock_;
    std::int64_t due_ns_ = 0;
  };

  const bool with_timer_;
  std::atomic<std::int64_t> now_ns_{1'000'000'000'000};
};

// A descriptor of `source` whose stream 0 has NV12 `w` x `h` at `fps` as its
// current type, as an application asks for that format.
inline ComPtr<platform::mf::IMFPresentationDescriptor> Requesting(
    VantorelixMediaSource* source, std::uint32_t w, std::uint32_t h,
    std::uint32_t fps) {
  using namespace platform::mf;
  ComPtr<IMFPresentationDescriptor> pd;
  EXPECT_EQ(source->CreatePresentationDescriptor(pd.put()), platform::com::S_OK);
  bool selected = false;
  ComPtr<IMFStreamDescriptor> sd;
  pd->GetStreamDescriptorByIndex(0, &selected, sd.put());
  ComPtr<IMFMediaTypeHandler> handler;
  sd->GetMediaTypeHandler(handler.put());
  ComPtr<IMFMediaType> type;
  EXPECT_EQ(CreateNv12MediaType(w, h, fps, type.put()), platform::com::S_OK);
  handler->SetCurrentMediaType(type.get());
  return pd;
}

// Takes every event waiting in `gen` without blocking.
template <class Generator>
std::vector<ComPtr<platform::mf::IMFMediaEvent>> TakeEvents(Generator* gen) {
  std::vector<ComPtr<platform::mf::IMFMediaEvent>> out;
  while (true) {
    ComPtr<platform::mf::IMFMediaEvent> ev;
    if (gen->GetEvent(platform::mf::MF_EVENT_FLAG_NO_WAIT, ev.put()) !=
        platform::com::S_OK)
      break;
    out.push_back(std::move(ev));
  }
  return out;
}

inline std::vector<platform::mf::MediaEventType> TypesOf(
    const std::vector<ComPtr<platform::mf::IMFMediaEvent>>& events) {
  std::vector<platform::mf::MediaEventType> types;
  for (const auto& e : events) {
    platform::mf::MediaEventType t = 0;
    e->GetType(&t);
    types.push_back(t);
  }
  return types;
}

// A sample's picture without row padding: W × H luma, then W × H/2 chroma.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t luma(std::uint32_t x, std::uint32_t y) const {
    return bytes[std::size_t{y} * width + x];
  }
  std::uint8_t chroma(std::uint32_t x, std::uint32_t y) const {
    return bytes[std::size_t{width} * height + std::size_t{y} * width + x];
  }
};

inline Picture PictureOf(platform::mf::IMFSample* sample, std::uint32_t w,
                         std::uint32_t h) {
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2)};
  ComPtr<platform::mf::IMFMediaBuffer> buffer;
  EXPECT_EQ(sample->GetBufferByIndex(0, buffer.put()), platform::com::S_OK);
  if (!buffer) return p;
  std::uint32_t len = 0;
  buffer->GetCurrentLength(&len);
  EXPECT_EQ(len, p.bytes.size());
  ComPtr<platform::mf::IMF2DBuffer> b2;
  if (buffer.as(&b2) == platform::com::S_OK) {
    EXPECT_EQ(b2->ContiguousCopyTo(p.bytes.data(),
                                   static_cast<std::uint32_t>(p.bytes.size())),
              platform::com::S_OK);
  } else {
    std::uint8_t* data = nullptr;
    buffer->Lock(&data, nullptr, nullptr);
    std::memcpy(p.bytes.data(), data, p.bytes.size());
    buffer->Unlock();
  }
  return p;
}

}  // namespace vantorelix::winmf::testing
