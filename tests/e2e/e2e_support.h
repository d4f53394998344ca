// Shared pieces of the end-to-end tests: a private core with a running
// receiver on loopback, a frame collector on the slot callback, polling
// with a deadline, and a clip's access units as the desktop receives them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/media/nal_units.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/frame_io.h"
#include "core/service/test_core.h"
#include "tests/e2e/slot_frames.h"

namespace vx_test {

inline void register_on_frame_io(VxSlotVideoFrameCallback callback,
                                 void* user) {
  core::service::frame_io().register_slot_video_frame_callback(callback, user);
}

// Collects what the slot callback of frame_io() is given.
class SlotFrames : public SlotFrameCollector {
 public:
  SlotFrames() : SlotFrameCollector(&register_on_frame_io) {}
};

// The access units of an Annex-B H.264 clip as the desktop should receive
// them: each NAL unit behind a 4-byte start code, a new unit at a non-slice
// after a slice or at a slice that starts at macroblock 0.
inline std::vector<std::vector<std::uint8_t>> h264_access_units(
    const std::vector<std::uint8_t>& bytes) {
  std::vector<std::vector<std::uint8_t>> units;
  std::vector<std::uint8_t> current;
  bool has_slice = false;
  for (const auto& nal :
       core::media::split_nal_units(bytes, core::wire::CodecId::H264)) {
    const bool slice = nal.type == 1 || nal.type == 5;
    if (has_slice && (!slice || (nal.bytes.size() > 1 && (nal.bytes[1] & 0x80)))) {
      units.push_back(std::move(current));
      current.clear();
      has_slice = false;
    }
    current.insert(current.end(), {0, 0, 0, 1});
    current.insert(current.end(), nal.bytes.begin(), nal.bytes.end());
    has_slice = has_slice || slice;
  }
  if (!current.empty()) units.push_back(std::move(current));
  return units;
}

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
