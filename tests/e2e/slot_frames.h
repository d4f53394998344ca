// End-to-end test pieces that need nothing of the core but the frame
// callback's type, so a program that reaches the core only through
// libvx_ffi.so can use them too: the namespace check, polling with a
// deadline and a collector of slot frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/exports/vx_ffi.h"

namespace vx_test {

using namespace std::chrono_literals;

inline bool in_test_netns() {
  const char* v = std::getenv("VX_IN_NETNS");
  return v && std::string(v) == "1";
}

// Polls `done` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct ReceivedFrame {
  std::uint8_t slot = 0;
  std::vector<std::uint8_t> bytes;
  std::uint8_t codec = 0;
  std::uint8_t keyframe = 0;
  std::uint64_t timestamp_us = 0;
};

// Collects what a slot callback registered through `register_callback` is
// given, from construction to destruction.
class SlotFrameCollector {
 public:
  using Register = void (*)(VxSlotVideoFrameCallback, void*);
  explicit SlotFrameCollector(Register register_callback)
      : register_(register_callback) {
    register_(&SlotFrameCollector::on_frame, this);
  }
  ~SlotFrameCollector() { register_(nullptr, nullptr); }
  SlotFrameCollector(const SlotFrameCollector&) = delete;
  SlotFrameCollector& operator=(const SlotFrameCollector&) = delete;

  std::vector<ReceivedFrame> of_slot(std::uint8_t slot) const {
    std::lock_guard lock(mu_);
    std::vector<ReceivedFrame> out;
    for (const auto& f : frames_)
      if (f.slot == slot) out.push_back(f);
    return out;
  }
  std::size_t count(std::uint8_t slot) const { return of_slot(slot).size(); }
  std::optional<ReceivedFrame> first() const {
    std::lock_guard lock(mu_);
    if (frames_.empty()) return std::nullopt;
    return frames_.front();
  }

 private:
  static void on_frame(std::uint8_t slot, const std::uint8_t* data,
                       std::size_t len, std::uint8_t codec,
                       std::uint8_t keyframe, std::uint64_t ts, void* user) {
    auto* self = static_cast<SlotFrameCollector*>(user);
    std::lock_guard lock(self->mu_);
    self->frames_.push_back({slot, std::vector<std::uint8_t>(data, data + len),
                             codec, keyframe, ts});
  }
  const Register register_;
  mutable std::mutex mu_;
  std::vector<ReceivedFrame> frames_;
};

}  // namespace vx_test
