// Test helper of the service tests: phones seated straight into a core's
// connected-devices table, each with the receiving end of its outbound
// queue kept for the test to read, and the process frame counters put back
// to rest around a test.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/control_stream.h"
#include "core/service/core_state.h"
#include "core/service/frame_io.h"

namespace core::service::testing {

struct TestPhone {
  std::uint8_t slot = 0;
  std::string name;
  std::string transport = "Wi-Fi";
  std::uint8_t key_byte = 0;  // fills peer_key; 0 means the slot number
};

class SeatedPhones {
 public:
  explicit SeatedPhones(std::shared_ptr<CoreState> core)
      : core_(std::move(core)) {}

  // Seats `phones`, replacing whatever sat in their slots.
  void seat(const std::vector<TestPhone>& phones) {
    auto devices = core_->connected_devices.write();
    ASSERT_TRUE(devices);
    for (const TestPhone& p : phones) {
      auto [tx, rx] = make_outbound_queue();
      ConnectedDevice d;
      d.slot = p.slot;
      d.device_id = "id-" + p.name;
      d.device_name = p.name;
      d.platform = "Android";
      d.transport = p.transport;
      d.outbound_queue = std::move(tx);
      d.peer_key.bytes.fill(p.key_byte != 0 ? p.key_byte : p.slot);
      (*devices)->insert_or_assign(p.slot, std::move(d));
      queues_.insert_or_assign(p.slot, std::move(rx));
    }
  }

  // Returns every message queued so far for the phone seated in `slot`.
  std::vector<wire::ControlMessage> drain(std::uint8_t slot) {
    std::vector<wire::ControlMessage> out;
    auto it = queues_.find(slot);
    if (it == queues_.end()) return out;
    while (auto m = it->second.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  void drain_all() {
    for (auto& [slot, rx] : queues_)
      while (rx.try_recv()) {
      }
  }

 private:
  std::shared_ptr<CoreState> core_;
  std::map<std::uint8_t, OutboundReceiver> queues_;
};

// Puts the frame counters the session status reads back to rest.
inline void reset_frame_counters() {
  FrameIo& io = frame_io();
  io.video_frames_sent = 0;
  io.video_frames_received = 0;
  io.audio_frames_received = 0;
  io.measured_fps_x10 = 0;
  io.bitrate_kbps = 0;
  io.audio_level = 0;
  io.video_paused = false;
}

}  // namespace core::service::testing
