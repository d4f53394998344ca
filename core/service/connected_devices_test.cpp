/*
 * Exercises slot listing, sending and the session refresh against a private core whose connected
 * phones are put straight into its map. The fixture keeps the receiving end of each phone's queue,
 * so a test seats phones, calls the function under test and then drains the queues to see what
 * each phone would have been sent. Session results are read back as a copy. One table covers slot
 * repair and texts, and the remaining tests cover a refresh racing a stop, process-wide rates,
 * full or closed queues and poisoned locks.
 */
#include "core/service/connected_devices.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/service/control_stream.h"
#include "core/service/frame_io.h"
#include "core/service/test_core.h"

namespace core::service {
namespace {

using testing::make_private_core;
using testing::poison;
using wire::ControlMessage;

struct Phone {
  std::uint8_t slot;
  std::string name;
  std::string transport = "Wi-Fi";
};

// Holds one core per test and, keyed by slot, the receivers that stand in for the phones' writer
// tasks.
class ConnectedDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = make_private_core();
    ASSERT_TRUE(core_);
  }

  // Seats `phones` and keeps the receiving end of each outbound queue.
  void seat(const std::vector<Phone>& phones) {
    auto devices = core_->connected_devices.write();
    ASSERT_TRUE(devices);
    for (const Phone& p : phones) {
      auto [tx, rx] = make_outbound_queue();
      ConnectedDevice d;
      d.slot = p.slot;
      d.device_name = p.name;
      d.transport = p.transport;
      d.outbound_queue = std::move(tx);
      // The slot number fills the key, so phones in different slots get different keys: slot 2 has
      // a key of bytes that are all 2.
      d.peer_key.bytes.fill(p.slot);
      (*devices)->insert_or_assign(p.slot, std::move(d));
      // Holding the receiver keeps the queue open; dropping it here would turn each later send
      // into one on a closed queue.
      queues_.insert_or_assign(p.slot, std::move(rx));
    }
  }

  // Returns every message queued for the phone in `slot`.
  std::vector<ControlMessage> drain(std::uint8_t slot) {
    // Takes what is queued now without waiting, which leaves the queue empty. A slot that was
    // never seated makes at() throw.
    std::vector<ControlMessage> out;
    while (auto m = queues_.at(slot).try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Returns a copy, so no session lock is held while a test compares fields. A poisoned lock fails
  // the test and gives a default state.
  SessionState session() {
    auto s = core_->session.read();
    EXPECT_TRUE(s);
    return s ? **s : SessionState{};
  }

  std::shared_ptr<CoreState> core_;
  std::map<std::uint8_t, OutboundReceiver> queues_;
};

ControlMessage keyframe_request() {
  return ControlMessage{ControlMessage::KeyframeRequest{0, 0}};
}

// One row of the refresh table: the phones and session choices before the call, then the values
// expected after it.
struct RefreshCase {
  const char* name;
  std::vector<Phone> phones;
  std::uint8_t active, secondary;
  std::optional<std::uint8_t> audio;
  std::optional<std::uint16_t> receiver_port;
  // Expected afterwards:
  std::uint8_t want_active, want_secondary;
  std::optional<std::uint8_t> want_audio;
  std::string want_status, want_transport;
  // The slot whose phone must be asked for a key frame; nullopt means that no phone may be asked.
  std::optional<std::uint8_t> keyframe_slot;
};

TEST_F(ConnectedDevicesTest, RefreshRepairsSlotsAndTexts) {
  const RefreshCase cases[] = {
      {"primary moves to the lowest seated slot",
       {{0, "Alpha"}, {2, "Beta"}},
       1,
       1,
       std::nullopt,
       48291,
       0,
       2,
       std::nullopt,
       "Live: Alpha (+1)",
       "Wi-Fi",
       0},
      {"one phone keeps an unseated secondary",
       {{3, "Solo", "USB"}},
       0,
       1,
       std::nullopt,
       48291,
       3,
       1,
       std::nullopt,
       "Live: Solo",
       "USB",
       3},
      {"seated choices stay, the count shows",
       {{0, "A"}, {1, "Pixel"}, {2, "C"}},
       1,
       2,
       2,
       48291,
       1,
       2,
       2,
       "Live: Pixel (+2)",
       "Wi-Fi",
       std::nullopt},
      {"secondary equal to the primary moves",
       {{1, "A"}, {2, "B"}},
       2,
       2,
       std::nullopt,
       48291,
       2,
       1,
       std::nullopt,
       "Live: B (+1)",
       "Wi-Fi",
       std::nullopt},
      {"one phone leaves a secondary equal to the primary",
       {{2, "A"}},
       2,
       2,
       std::nullopt,
       48291,
       2,
       2,
       std::nullopt,
       "Live: A",
       "Wi-Fi",
       std::nullopt},
      {"audio source of an empty slot is dropped",
       {{0, "A"}},
       0,
       1,
       3,
       48291,
       0,
       1,
       std::nullopt,
       "Live: A",
       "Wi-Fi",
       std::nullopt},
      {"last phone gone while receiving",
       {},
       2,
       3,
       2,
       48291,
       0,
       1,
       std::nullopt,
       "Listening (Waiting for Phone)",
       "Standby (Wi-Fi / USB)",
       std::nullopt},
      {"no phone and no receiver",
       {},
       0,
       1,
       std::nullopt,
       std::nullopt,
       0,
       1,
       std::nullopt,
       "Ready",
       "Standby (Wi-Fi / USB)",
       std::nullopt},
  };
  for (const RefreshCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh core, because the framework calls SetUp once for the whole test and
    // not once per row.
    SetUp();
    seat(c.phones);
    {
      // The guard lives in its own block, since the refresh takes the session lock itself and
      // would wait forever on one held by this thread.
      auto s = core_->session.write();
      ASSERT_TRUE(s);
      (*s)->active_camera_slot = c.active;
      (*s)->secondary_camera_slot = c.secondary;
      (*s)->audio_source_slot = c.audio;
      (*s)->receiver_port = c.receiver_port;
      (*s)->measured_fps = 29.5f;
      (*s)->bitrate_kbps = 4000;
      (*s)->audio_level = 0.5f;
    }
    refresh_session_status(*core_);

    const SessionState s = session();
    EXPECT_EQ(s.active_camera_slot, c.want_active);
    EXPECT_EQ(s.secondary_camera_slot, c.want_secondary);
    EXPECT_EQ(s.audio_source_slot, c.want_audio);
    EXPECT_EQ(s.status, c.want_status);
    EXPECT_EQ(s.transport, c.want_transport);
    // The refresh stores the number of connected phones here, so the row with slots 0, 1 and 2
    // expects 3 and the rows without phones expect 0.
    EXPECT_EQ(s.reserved_stat, c.phones.size());
    // The rates set above must be zeroed once no phone is left, but must survive a refresh while a
    // phone is still seated.
    if (c.phones.empty()) {
      EXPECT_EQ(s.measured_fps, 0.0f);
      EXPECT_EQ(s.bitrate_kbps, 0u);
      EXPECT_EQ(s.audio_level, 0.0f);
    } else {
      EXPECT_EQ(s.bitrate_kbps, 4000u);
    }
    for (const Phone& p : c.phones) {
      const auto got = drain(p.slot);
      // An empty optional equals no slot, so rows without an expected request check that each
      // queue is empty.
      if (c.keyframe_slot == p.slot) {
        EXPECT_EQ(got, std::vector<ControlMessage>{keyframe_request()});
      } else {
        EXPECT_TRUE(got.empty()) << "slot " << int(p.slot);
      }
    }
    // Drops this case's receivers, so that none from a slot the next case leaves empty remains in
    // the map.
    queues_.clear();
  }
}

TEST_F(ConnectedDevicesTest, ARefreshThatReadThePhonesBeforeAStopLeavesReady) {
  seat({{1, "Late"}});
  std::thread refresher;
  {
    // The refresh reads the phones, then waits here for the session.
    auto s = core_->session.write();
    // With the session held, the refresh can get no further than its wait for this lock. The clear
    // below needs connected_devices, so it would hang if the refresh kept that lock while waiting.
    ASSERT_TRUE(s);
    refresher = std::thread([&] { refresh_session_status(*core_); });
    // Gives the refresh time to read its one phone. If it is slower and finds the map already
    // empty, the expected result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Meanwhile the receiver stops: no phones, its own texts.
    core_->connected_devices.write().value()->clear();
    (*s)->status = "Ready";
    (*s)->receiver_port.reset();
  }
  refresher.join();
  const SessionState s = session();
  // Writing the stale reading would have given "Live: Late" and a count of 1.
  EXPECT_EQ(s.status, "Ready");
  EXPECT_EQ(s.reserved_stat, 0u);
}

TEST_F(ConnectedDevicesTest, LastPhoneLeavingClearsTheProcessWideRates) {
  FrameIo& io = frame_io();
  seat({{0, "A"}});
  // These values belong to the process and not to the core, so they outlive the fixture. The first
  // refresh must leave them alone because a phone is still seated.
  io.measured_fps_x10.store(300);
  io.bitrate_kbps.store(4500);
  refresh_session_status(*core_);
  EXPECT_EQ(io.measured_fps_x10.load(), 300u);
  EXPECT_EQ(io.bitrate_kbps.load(), 4500u);

  core_->connected_devices.write().value()->clear();
  refresh_session_status(*core_);
  EXPECT_EQ(io.measured_fps_x10.load(), 0u);
  EXPECT_EQ(io.bitrate_kbps.load(), 0u);
}

TEST_F(ConnectedDevicesTest, SlotsAndSendsFollowTheSeatedPhones) {
  // Seated as 2, then 0, so the ascending result does not simply repeat the order of insertion.
  seat({{2, "B"}, {0, "A"}});
  EXPECT_EQ(connected_slots(*core_), (std::vector<std::uint8_t>{0, 2}));

  send_to_slot(*core_, 2, keyframe_request());
  send_to_slot(*core_, 1, keyframe_request());  // empty slot: dropped
  EXPECT_TRUE(drain(0).empty());
  EXPECT_EQ(drain(2).size(), 1u);

  // A full queue keeps its 64 messages and drops the new one.
  const ControlMessage first{ControlMessage::Disconnect{"first"}};
  {
    // The read guard ends with this block, before send_to_slot takes the same lock.
    auto devices = core_->connected_devices.read();
    ASSERT_TRUE(devices);
    const auto& q = (*devices)->at(0).outbound_queue;
    ASSERT_TRUE(q.try_send(first));
    // Starts at 1 because the marker message already took one place: 1 + 63 fills the 64.
    for (std::size_t i = 1; i < OUTBOUND_QUEUE_CAPACITY; ++i)
      ASSERT_TRUE(q.try_send(keyframe_request()));
  }
  send_to_slot(*core_, 0, ControlMessage{ControlMessage::Disconnect{"late"}});
  const auto queued = drain(0);
  // Still 64, with the marker in front and a key-frame request at the back, so "late" neither
  // pushed a message out nor got in.
  ASSERT_EQ(queued.size(), OUTBOUND_QUEUE_CAPACITY);
  EXPECT_EQ(queued.front(), first);
  EXPECT_EQ(queued.back(), keyframe_request());

  // A queue whose writer has gone takes nothing and fails nothing.
  queues_.erase(2);
  send_to_slot(*core_, 2, keyframe_request());
}

TEST_F(ConnectedDevicesTest, PoisonedConnectedDevicesLockChangesNothing) {
  seat({{1, "A"}});
  poison(core_->connected_devices);
  EXPECT_TRUE(connected_slots(*core_).empty());
  send_to_slot(*core_, 1, keyframe_request());
  // The session lock is still good here, so the whole state can be compared before and after.
  const SessionState before = session();
  refresh_session_status(*core_);
  EXPECT_EQ(session(), before);
  EXPECT_TRUE(drain(1).empty());
}

TEST_F(ConnectedDevicesTest, PoisonedSessionLockSkipsTheRefresh) {
  // The phone sits in slot 1 while the primary is 0, so a refresh that got through would move the
  // primary and ask for a key frame.
  seat({{1, "A"}});
  poison(core_->session);
  refresh_session_status(*core_);
  EXPECT_FALSE(core_->session.read());
  // The primary did not move, so no key frame was asked for.
  EXPECT_TRUE(drain(1).empty());
  // A normal read fails on the poisoned lock, so the unchanged values are inspected by bypassing
  // the poison.
  auto s = core_->session.write_ignoring_poison();
  EXPECT_EQ(s->active_camera_slot, 0);
  EXPECT_EQ(s->status, "Ready");
}

}  // namespace
}  // namespace core::service
