// Both roles in one program that reaches the core only through
// libvx_ffi.so: the sender session a C++ connect installs is the one the C
// push entry point sends on, and the frame arrives at the desktop's slot
// callback. Starts a receiver with its beacon: runs in the private test
// namespace only.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/exports/vx_ffi.h"
#include "core/service/core_state.h"
#include "core/service/desktop_receiver.h"
#include "core/service/pairing_qr.h"
#include "core/service/sender_connection.h"
#include "core/service/sender_session.h"
#include "tests/e2e/slot_frames.h"

namespace {

namespace svc = core::service;
using namespace std::chrono_literals;

constexpr std::uint8_t CODEC_H264 = 1;
// Spans several datagrams.
constexpr std::size_t FRAME_BYTES = 5000;

std::filesystem::path temp_dir() {
  std::string t =
      (std::filesystem::temp_directory_path() / "vx-ffi-e2e-XXXXXX").string();
  if (!mkdtemp(t.data())) ADD_FAILURE() << "mkdtemp failed";
  return t;
}

// An IDR access unit carrying `index` after its slice header.
std::vector<std::uint8_t> key_frame(std::uint32_t index) {
  std::vector<std::uint8_t> f(FRAME_BYTES);
  const std::uint8_t head[] = {0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40};
  std::memcpy(f.data(), head, sizeof head);
  std::memcpy(f.data() + sizeof head, &index, sizeof index);
  for (std::size_t i = sizeof head + sizeof index; i < f.size(); ++i)
    f[i] = static_cast<std::uint8_t>(i * 31 + index);
  return f;
}

TEST(LibrarySenderE2e, PushAfterACppConnectReachesTheDesktopsSlot) {
  if (!vx_test::in_test_netns())
    GTEST_SKIP() << "needs the private test namespace";
  ::setenv("LOCALAPPDATA", temp_dir().c_str(), 1);
  auto desk = svc::CoreState::create("Library Desk", temp_dir().string());
  ASSERT_TRUE(desk) << desk.error();
  auto phone = svc::CoreState::create("Library Phone", temp_dir().string());
  ASSERT_TRUE(phone) << phone.error();

  svc::ReceiverOptions options;
  options.register_mdns = false;
  options.beacon_timing.receive_slice = 50ms;
  options.disconnect_grace = 300ms;
  auto port = svc::start_desktop_receiver(*desk, 0, options);
  ASSERT_TRUE(port) << port.error();

  // No session yet: the push has nothing to send on.
  const auto before = key_frame(0);
  EXPECT_EQ(vx_push_encoded_video_frame(before.data(), before.size(),
                                        CODEC_H264, 1, 0),
            VX_PUSH_NOT_SENT);

  // What the slot callback registered through the C entry point is given.
  vx_test::SlotFrameCollector frames(&vx_register_slot_video_frame_callback);
  {
    auto qr = svc::create_pairing_qr(**desk, *port);
    ASSERT_TRUE(qr) << qr.error();
    auto linked = svc::connect_to_desktop_qr(*phone, qr->qr_payload);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(linked->status, svc::STATUS_STREAMING);

    // The desktop seats the phone a moment after the connect returns; key
    // frames go out until one arrives.
    std::uint32_t pushed = 0;
    bool all_sent = true;
    ASSERT_TRUE(vx_test::eventually([&] {
      if (frames.first()) return true;
      const auto f = key_frame(++pushed);
      all_sent = all_sent && vx_push_encoded_video_frame(f.data(), f.size(),
                                                         CODEC_H264, 1, 0) ==
                                 VX_PUSH_SENT;
      std::this_thread::sleep_for(10ms);
      return false;
    }, 10s)) << pushed << " frames pushed, none arrived";
    EXPECT_TRUE(all_sent);

    const auto got = *frames.first();
    ASSERT_GE(got.bytes.size(), 12u);
    std::uint32_t index = 0;
    std::memcpy(&index, got.bytes.data() + 8, sizeof index);
    ASSERT_GE(index, 1u);
    ASSERT_LE(index, pushed);
    EXPECT_EQ(got.bytes, key_frame(index));
    EXPECT_EQ(got.slot, 0);
    EXPECT_EQ(got.codec, CODEC_H264);
    EXPECT_EQ(got.keyframe, 1);

    // The disconnect takes the session out of the same state.
    ASSERT_TRUE(svc::disconnect_mobile_session(*phone));
    const auto after = key_frame(pushed + 1);
    EXPECT_EQ(vx_push_encoded_video_frame(after.data(), after.size(),
                                          CODEC_H264, 1, 0),
              VX_PUSH_NOT_SENT);
  }

  ASSERT_TRUE(svc::stop_desktop_receiver(*desk));
  // The last references must go here, not on a runtime worker.
  EXPECT_TRUE(vx_test::eventually([&] {
    return desk->use_count() == 1 && phone->use_count() == 1;
  }, 10s));
  desk->reset();
  phone->reset();
}

}  // namespace
