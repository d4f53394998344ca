// Shared pieces of the end-to-end tests: a private core with a running
// receiver on loopback, a frame collector on the slot callback and polling
// with a deadline.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/frame_io.h"
#include "core/service/test_core.h"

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

// Collects what the slot callback of frame_io() is given.
class SlotFrames {
 public:
  SlotFrames() {
    core::service::frame_io().register_slot_video_frame_callback(&SlotFrames::on_frame,
                                                                this);
  }
  ~SlotFrames() {
    core::service::frame_io().register_slot_video_frame_callback(nullptr,
                                                                nullptr);
  }
  std::vector<ReceivedFrame> of_slot(std::uint8_t slot) const {
    std::lock_guard lock(mu_);
    std::vector<ReceivedFrame> out;
    for (const auto& f : frames_)
      if (f.slot == slot) out.push_back(f);
    return out;
  }
  std::size_t count(std::uint8_t slot) const { return of_slot(slot).size(); }

 private:
  static void on_frame(std::uint8_t slot, const std::uint8_t* data,
                       std::size_t len, std::uint8_t codec,
                       std::uint8_t keyframe, std::uint64_t ts, void* user) {
    auto* self = static_cast<SlotFrames*>(user);
    std::lock_guard lock(self->mu_);
    self->frames_.push_back(
        {slot, std::vector<std::uint8_t>(data, data + len), codec, keyframe, ts});
  }
  mutable std::mutex mu_;
  std::vector<ReceivedFrame> frames_;
};

inline std::shared_ptr<const core::quic::TransportSettings> short_idle() {
  auto s = std::make_shared<core::quic::TransportSettings>();
  s->idle_timeout = 4000ms;
  s->keep_alive_interval = 300ms;
  return s;
}

// A private core with its receiver running on a system-chosen port.
class ReceiverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_test_netns()) GTEST_SKIP() << "needs the private test namespace";
    core_ = core::service::testing::make_private_core("E2E Desktop");
    ASSERT_TRUE(core_);
    options_.transport = short_idle();
    options_.register_mdns = false;
    options_.beacon_timing.receive_slice = 50ms;
    options_.approval_timeout = 2s;
    options_.disconnect_grace = 300ms;
    customise(options_);
    auto port = core::service::start_desktop_receiver(core_, 0, options_);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }

  virtual void customise(core::service::ReceiverOptions&) {}

  void TearDown() override {
    if (!core_) return;
    ASSERT_TRUE(core::service::stop_desktop_receiver(core_));
    // Every task of the receiver holds the core; once they are all gone the
    // test's reference is the last.
    EXPECT_TRUE(eventually([&] { return core_.use_count() == 1; }, 10s))
        << "tasks left behind: " << core_.use_count() - 1;
    core_.reset();
  }

  asio::ip::udp::endpoint loopback() const {
    return {asio::ip::address_v4::loopback(), port_};
  }

  std::size_t seated() const {
    auto d = core_->connected_devices.read();
    return d ? (*d)->size() : 0;
  }

  std::shared_ptr<core::service::CoreState> core_;
  core::service::ReceiverOptions options_;
  std::uint16_t port_ = 0;
};

}  // namespace vx_test
