/*
 * Checks the lookup tables as pure functions, then runs the studio operations against a private
 * core with phones seated in chosen slots. The usual path is to seat phones, call an operation,
 * compare the returned status and then drain each phone's queue for the exact messages sent.
 * Draining empties a queue, so each expectation covers what was sent since the previous drain. The
 * session, devices and effects live in the core of the test, while the frame counters are reached
 * through frame_io() without a core and so have to be reset around each test.
 */
#include "core/service/studio_controls.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/connected_devices.h"
#include "core/service/seated_phones.h"
#include "core/service/session_status.h"
#include "core/service/test_core.h"
#include "core/storage/trust_store_file.h"

namespace core::service {
namespace {

using testing::make_private_core;
using testing::poison;
using testing::reset_frame_counters;
using testing::SeatedPhones;
using wire::CameraCommand;
using wire::CameraLens;
using wire::ControlMessage;

// Messages are compared whole, so the two zeros are part of what the tests require of a key-frame
// request.
ControlMessage keyframe() {
  return ControlMessage{ControlMessage::KeyframeRequest{0, 0}};
}

// Wraps one command in the layers a phone's queue holds, so that an expected message can be
// compared with a drained one by plain equality.
ControlMessage control(CameraCommand::Variant c) {
  return ControlMessage{ControlMessage::CameraControl{CameraCommand{c}}};
}

// Letter case is folded but nothing else is: "PiP" gives "pip", while " pip" and "pip " fall to
// "single" because of the space. The aliases need underscores, so "picture-in-picture" is unknown.
TEST(StudioTablesTest, LayoutNames) {
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"pip", "pip"},           {"Picture_In_Picture", "pip"},
      {"PiP", "pip"},           {" pip", "single"},
      {"pip ", "single"},       {"split", "split"},
      {"SIDE_BY_SIDE", "split"}, {"grid", "grid"},
      {"QUAD", "grid"},         {"single", "single"},
      {"", "single"},           {"picture-in-picture", "single"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_layout(c.given), c.stored) << '"' << c.given << '"';
}

// The vectors are compared in order, so active has to come before secondary. "grid" ignores both
// arguments, and "single" leaves the secondary out.
TEST(StudioTablesTest, ShownSlotsPerLayout) {
  EXPECT_EQ(shown_slots("pip", 2, 1), (std::vector<std::uint8_t>{2, 1}));
  EXPECT_EQ(shown_slots("split", 0, 3), (std::vector<std::uint8_t>{0, 3}));
  EXPECT_EQ(shown_slots("grid", 2, 1), (std::vector<std::uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(shown_slots("single", 2, 1), (std::vector<std::uint8_t>{2}));
}

// The full label "Ultra-Wide 0.5x" is itself accepted as input, so a stored label maps back to
// itself. Short forms are not guessed: "Tele" is unknown and becomes "Wide 1x", as does " front"
// with its space.
TEST(StudioTablesTest, LensNames) {
  struct Case {
    const char* given;
    const char* label;
    CameraLens lens;
  } cases[] = {
      {"front", "Front", CameraLens::Front},
      {"FRONT", "Front", CameraLens::Front},
      {"0.5x", "Ultra-Wide 0.5x", CameraLens::UltraWide},
      {"0.5X", "Ultra-Wide 0.5x", CameraLens::UltraWide},
      {"UltraWide", "Ultra-Wide 0.5x", CameraLens::UltraWide},
      {"Ultra-Wide 0.5x", "Ultra-Wide 0.5x", CameraLens::UltraWide},
      {"2x", "Telephoto", CameraLens::Telephoto},
      {"3X", "Telephoto", CameraLens::Telephoto},
      {"Telephoto", "Telephoto", CameraLens::Telephoto},
      {"Tele", "Wide 1x", CameraLens::Wide},
      {"wide", "Wide 1x", CameraLens::Wide},
      {" front", "Wide 1x", CameraLens::Wide},
      {"", "Wide 1x", CameraLens::Wide},
  };
  for (const Case& c : cases) {
    const LensChoice got = normalize_lens(c.given);
    EXPECT_EQ(got.label, c.label) << '"' << c.given << '"';
    EXPECT_EQ(got.lens, c.lens) << '"' << c.given << '"';
  }
}

// The rate passes through unchanged and picks the last value for 1080p alone: 59 still gives 5000,
// 60 and above give 8000. The other sizes keep one value at both rates tested. "1080P" and "4k"
// show that case matters here, unlike for layouts and lenses.
TEST(StudioTablesTest, StreamConfigurations) {
  struct Case {
    const char* label;
    std::uint8_t fps;
    std::optional<CameraCommand::StreamConfig> want;
  } cases[] = {
      {"720p", 30, CameraCommand::StreamConfig{1280, 720, 30, wire::CodecId::H264, 3000}},
      {"720p", 60, CameraCommand::StreamConfig{1280, 720, 60, wire::CodecId::H264, 3000}},
      {"1080p", 30, CameraCommand::StreamConfig{1920, 1080, 30, wire::CodecId::H264, 5000}},
      {"1080p", 59, CameraCommand::StreamConfig{1920, 1080, 59, wire::CodecId::H264, 5000}},
      {"1080p", 60, CameraCommand::StreamConfig{1920, 1080, 60, wire::CodecId::H264, 8000}},
      {"1080p", 120, CameraCommand::StreamConfig{1920, 1080, 120, wire::CodecId::H264, 8000}},
      {"4K", 30, CameraCommand::StreamConfig{3840, 2160, 30, wire::CodecId::H264, 12000}},
      {"2160p", 60, CameraCommand::StreamConfig{3840, 2160, 60, wire::CodecId::H264, 12000}},
      {"1080P", 30, std::nullopt},
      {"4k", 30, std::nullopt},
      {"480p", 30, std::nullopt},
      {"", 30, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stream_config_for(c.label, c.fps), c.want)
        << c.label << " @" << int(c.fps);
}

// An absent slot means no choice was made and so is no error. 3 and 4 sit on either side of the
// limit, and 255 is the largest value the type holds.
TEST(StudioTablesTest, CameraSlotRange) {
  EXPECT_EQ(check_camera_slot(std::nullopt), std::nullopt);
  EXPECT_EQ(check_camera_slot(3), std::nullopt);
  EXPECT_TRUE(check_camera_slot(4));
  EXPECT_TRUE(check_camera_slot(255));
}

// Gives each test its own core and phones. The members are destroyed in reverse order, so the
// phones go before the fixture's hold on the core.
class StudioControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters outlive a core, so values left by an earlier test would otherwise show up in
    // this one's status.
    reset_frame_counters();
    core_ = make_private_core();
    ASSERT_TRUE(core_);
    // The phones need an existing core, hence the optional filled here and not in a constructor. A
    // failed assertion above ends SetUp and keeps the test body from running on a null core.
    phones_.emplace(core_);
  }
  // Reset again, so that later tests in the same process that do not use this fixture also start
  // from fresh counters.
  void TearDown() override { reset_frame_counters(); }

  // Returns a copy, and the read lock ends with the call, so the result can be kept and compared
  // after later operations. A poisoned lock records a failure and yields a default record, because
  // a fatal assertion cannot be used in a function that returns a value.
  SessionState session() {
    auto s = core_->session.read();
    EXPECT_TRUE(s);
    return s ? **s : SessionState{};
  }

  // Runs `f` with the session's write lock held, so `f` should only edit the record and not call
  // operations that take the same lock. A failed assertion leaves this helper but not the calling
  // test.
  void edit_session(const std::function<void(SessionState&)>& f) {
    auto s = core_->session.write();
    ASSERT_TRUE(s);
    f(**s);
  }

  std::shared_ptr<CoreState> core_;
  std::optional<SeatedPhones> phones_;
};

// Gives the session and the frame counters different values for the same facts, so the snapshot
// shows which source each field was taken from.
TEST_F(StudioControlsTest, SnapshotTakesCountersFromFrameIoAndTheRestFromSession) {
  edit_session([](SessionState& s) {
    s.status = "Live: A";
    s.transport = "USB";
    s.receiver_port = 48291;
    s.virtual_camera_active = true;
    s.ai_noise_cancellation = true;
    s.active_camera_slot = 2;
    s.secondary_camera_slot = 3;
    s.layout_mode = "pip";
    s.audio_source_slot = 1;
    s.reserved_stat = 3;
    s.active_lens = "Front";
    s.resolution_label = "720p";
    s.fps_target = 60;
    // The session's own copies of the counters are not what is reported.
    s.measured_fps = 99;
    s.video_frames_received = 99;
    s.audio_level = 0.99f;
    s.privacy_shutter = true;
    s.oled_battery_saver = false;
    s.mirror_horizontal = true;
    s.rtt_ms = 40;
    s.latency_ms = 38;
    // Kept as the fallback: it is reported once the frame counter's bitrate is zero, as the end of
    // the test shows.
    s.bitrate_kbps = 1234;
    s.frame_loss_percent = 2.5f;
    s.trusted_device_count = 4;
  });
  FrameIo& io = frame_io();
  // Counted in tenths: 295 is reported as 29.5.
  io.measured_fps_x10 = 295;
  io.video_frames_received = 7;
  io.video_frames_sent = 8;
  // Counted in thousandths: 250 is reported as 0.25. The privacy shutter set in the session does
  // not silence the reading here.
  io.audio_level = 250;
  io.audio_frames_received = 9;
  io.bitrate_kbps = 4321;

  auto snap = get_session_status(core_);
  ASSERT_TRUE(snap) << snap.error();
  // Filled by position, so this list has to follow the snapshot's field order. Neighbouring bools
  // or numbers swapped by mistake would still compile.
  SessionStatusSnapshot want{
      "Live: A", "USB", 48291, true, false, true, 2, 3, "pip", 1, 3,
      "Front", "720p", 60, 29.5f, 7, 8, 0.25f, 9, true, false, true, 40.0f,
      38.0f, 4321, 2.5f, 4};
  EXPECT_EQ(*snap, want);

  // Zero counts as no measurement, so the status falls back from 4321 to the session's 1234.
  io.bitrate_kbps = 0;
  snap = get_session_status(core_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->bitrate_kbps, 1234u);
}

TEST_F(StudioControlsTest, FreshCoreEffectValues) {
  auto fx = get_studio_fx(core_);
  ASSERT_TRUE(fx) << fx.error();
  EXPECT_EQ(*fx, (StudioFxSnapshot{0, 1, 1, 0, 0, 0, 1, 1, std::nullopt,
                                   std::nullopt, "DirectMl"}));
  // A change with no values given has to leave everything as it was and still return the full
  // snapshot.
  auto unchanged = update_studio_fx(core_, {});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, *fx);
}

// Tries values beyond the limits and a few inside them. All cases share one core, so each call
// also builds on the values stored before it.
TEST_F(StudioControlsTest, EffectValuesAreKeptInRange) {
  struct Case {
    StudioFxChange change;
    // A pointer to member lets one loop check a different field in each row.
    float StudioFxSnapshot::*field;
    float want;
  } cases[] = {
      {{.exposure_ev = 9.0f}, &StudioFxSnapshot::exposure_ev, 4.0f},
      {{.exposure_ev = -9.0f}, &StudioFxSnapshot::exposure_ev, -4.0f},
      {{.exposure_ev = 1.5f}, &StudioFxSnapshot::exposure_ev, 1.5f},
      {{.contrast = 0.0f}, &StudioFxSnapshot::contrast, 0.2f},
      {{.contrast = 3.0f}, &StudioFxSnapshot::contrast, 2.5f},
      {{.saturation = -1.0f}, &StudioFxSnapshot::saturation, 0.0f},
      {{.saturation = 2.6f}, &StudioFxSnapshot::saturation, 2.5f},
      {{.temperature = -2.0f}, &StudioFxSnapshot::temperature, -1.0f},
      {{.tint = 1.5f}, &StudioFxSnapshot::tint, 1.0f},
      {{.bokeh_strength = 2.0f}, &StudioFxSnapshot::bokeh_strength, 1.0f},
      {{.zoom = 0.5f}, &StudioFxSnapshot::zoom, 1.0f},
      {{.zoom = 5.0f}, &StudioFxSnapshot::zoom, 4.0f},
      {{.lut_intensity = -0.5f}, &StudioFxSnapshot::lut_intensity, 0.0f},
      {{.lut_intensity = 0.25f}, &StudioFxSnapshot::lut_intensity, 0.25f},
  };
  for (const Case& c : cases) {
    auto fx = update_studio_fx(core_, c.change);
    ASSERT_TRUE(fx) << fx.error();
    // Exact float comparison works because a value is either stored as given or replaced by the
    // limit itself.
    EXPECT_EQ((*fx).*c.field, c.want);
  }
  // Values set earlier stay when later calls leave them out.
  auto fx = get_studio_fx(core_);
  // The last row for each field decides what is expected here, for example exposure 1.5 after 4
  // and -4. A new row at the end of a field's group changes this snapshot too.
  ASSERT_TRUE(fx);
  EXPECT_EQ(*fx, (StudioFxSnapshot{1.5f, 2.5f, 2.5f, -1.0f, 1.0f, 1.0f, 4.0f,
                                   0.25f, std::nullopt, std::nullopt,
                                   "DirectMl"}));
}

TEST_F(StudioControlsTest, NanIsStoredAsGiven) {
  auto fx = update_studio_fx(
      core_, {.zoom = std::numeric_limits<float>::quiet_NaN()});
  ASSERT_TRUE(fx);
  // A NaN is unequal to itself, so it needs isnan, and comparing whole snapshots would fail even
  // against an identical copy.
  EXPECT_TRUE(std::isnan(fx->zoom));
  EXPECT_EQ(fx->contrast, 1.0f);
}

// Both calls have to report the poisoned lock as an error and not hand back default values.
TEST_F(StudioControlsTest, PoisonedFxLockFailsBothEffectCalls) {
  poison(core_->fx);
  EXPECT_EQ(get_studio_fx(core_).error(), "fx lock poisoned");
  EXPECT_EQ(update_studio_fx(core_, {.zoom = 2.0f}).error(),
            "fx lock poisoned");
}

TEST_F(StudioControlsTest, PoisonedLutLockReportsNoLut) {
  {
    // The inner block ends the write lock before the snapshot below reads the LUT. A table of size
    // 2 has 2 x 2 x 2 = 8 entries.
    auto lut = core_->lut.write();
    ASSERT_TRUE(lut);
    media::CubeLut table;
    table.size = 2;
    table.entries.resize(8);
    **lut = table;
  }
  // Proves that the LUT is seen while its lock is sound, so the missing size further down can only
  // come from the poisoning.
  ASSERT_TRUE(get_studio_fx(core_)->lut_size);
  poison(core_->lut);
  auto fx = get_studio_fx(core_);
  ASSERT_TRUE(fx);
  EXPECT_EQ(fx->lut_title, std::nullopt);
  EXPECT_EQ(fx->lut_size, std::nullopt);
}

// Slots 0 and 1 start as active and secondary. Choosing 1 moves 0 to secondary, so the two stay
// different. The status text names the phone in the active slot and counts the other one, and only
// the newly active phone is asked for a key frame.
TEST_F(StudioControlsTest, ChoosingTheSecondarySlotAsActiveSwapsThem) {
  phones_->seat({{0, "A"}, {1, "B"}});
  auto snap = update_studio_control(core_, {.active_camera_slot = 1});
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->active_camera_slot, 1);
  EXPECT_EQ(snap->secondary_camera_slot, 0);
  EXPECT_EQ(snap->status, "Live: B (+1)");
  EXPECT_EQ(phones_->drain(1), std::vector{keyframe()});
  EXPECT_TRUE(phones_->drain(0).empty());
}

// The steps run in order on one core, so a setting left out of a step comes from an earlier one.
// "720p" alone is sent with the stored 60, and a rate of 30 alone with the stored "720p". "1080P"
// is stored but has no configuration, and the last step names neither setting, so both send
// nothing.
TEST_F(StudioControlsTest, StreamConfigurationFollowsTheStoredResolutionAndRate) {
  phones_->seat({{0, "A"}});
  struct Step {
    StudioControlChange change;
    const char* want_label;
    std::uint8_t want_fps;
    std::optional<CameraCommand::StreamConfig> want_sent;
  } steps[] = {
      {{.resolution_label = "1080P"}, "1080P", 30, std::nullopt},
      {{.resolution_label = "1080p", .fps_target = 60}, "1080p", 60,
       CameraCommand::StreamConfig{1920, 1080, 60, wire::CodecId::H264, 8000}},
      {{.resolution_label = "720p"}, "720p", 60,
       CameraCommand::StreamConfig{1280, 720, 60, wire::CodecId::H264, 3000}},
      {{.fps_target = 30}, "720p", 30,
       CameraCommand::StreamConfig{1280, 720, 30, wire::CodecId::H264, 3000}},
      {{.mirror_horizontal = false}, "720p", 30, std::nullopt},
  };
  for (const Step& step : steps) {
    auto snap = update_studio_control(core_, step.change);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->resolution_label, step.want_label);
    EXPECT_EQ(snap->fps_target, step.want_fps);
    std::vector<ControlMessage> sent;
    // Picks out the stream configurations, since a step may send other commands too, such as the
    // mirror setting in the last one.
    for (auto& m : phones_->drain(0)) {
      auto* cc = std::get_if<ControlMessage::CameraControl>(&m.value);
      if (cc && std::holds_alternative<CameraCommand::StreamConfig>(
                    cc->command.value))
        sent.push_back(m);
    }
    if (step.want_sent) {
      EXPECT_EQ(sent, std::vector{control(*step.want_sent)}) << step.want_label;
    } else {
      EXPECT_TRUE(sent.empty()) << step.want_label;
    }
  }
}

// The normalised label, not the text given, is what the status, the phone's record and the sent
// command agree on.
TEST_F(StudioControlsTest, LensIsNormalisedStoredOnTheTargetPhoneAndSent) {
  phones_->seat({{0, "A"}, {2, "C"}});
  auto snap = update_studio_control(core_, {.active_lens = "Tele"});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->active_lens, "Wide 1x");
  EXPECT_EQ(phones_->drain(0),
            std::vector{control(CameraCommand::SetLens{CameraLens::Wide})});

  // A lens given with a new active slot goes to that slot.
  snap = update_studio_control(
      core_, {.active_camera_slot = 2, .active_lens = "ULTRAWIDE"});
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->active_lens, "Ultra-Wide 0.5x");
  // The order is part of the check: the lens command goes out before the key-frame request.
  EXPECT_EQ(phones_->drain(2),
            (std::vector{control(CameraCommand::SetLens{CameraLens::UltraWide}),
                         keyframe()}));
  // Each phone keeps its own lens, so slot 0 still has "Wide 1x" after slot 2 was changed.
  auto devices = core_->connected_devices.read();
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)->at(2).active_lens, "Ultra-Wide 0.5x");
  EXPECT_EQ((*devices)->at(0).active_lens, "Wide 1x");
}

// The command is the inverse of the setting: microphone off sends muted true. With no pinned slot
// it goes to the active slot 0.
TEST_F(StudioControlsTest, MuteGoesToThePinnedAudioSlotElseTheActiveOne) {
  phones_->seat({{0, "A"}, {1, "B"}, {3, "D"}});
  const auto muted = control(CameraCommand::SetAudioMuted{true});

  ASSERT_TRUE(update_studio_control(core_, {.virtual_mic_active = false}));
  EXPECT_EQ(phones_->drain(0), std::vector{muted});

  ASSERT_TRUE(set_audio_source_slot(core_, 3));
  // The setting is already false, yet the command goes out again, now to the pinned slot 3. The
  // single message there also shows that pinning itself sent nothing, and slot 0 gets no copy.
  auto snap = update_studio_control(core_, {.virtual_mic_active = false});
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->virtual_mic_active);
  EXPECT_EQ(phones_->drain(3), std::vector{muted});
  EXPECT_TRUE(phones_->drain(0).empty());

  ASSERT_TRUE(update_studio_control(core_, {.virtual_mic_active = true}));
  EXPECT_EQ(phones_->drain(3),
            std::vector{control(CameraCommand::SetAudioMuted{false})});
}

// Slot 0 is the active slot and no other is named in the change, so phone B has to receive
// nothing.
TEST_F(StudioControlsTest, MirrorGoesToTheTargetSlotOnly) {
  phones_->seat({{0, "A"}, {1, "B"}});
  auto snap = update_studio_control(core_, {.mirror_horizontal = true});
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->mirror_horizontal);
  EXPECT_EQ(phones_->drain(0),
            std::vector{control(CameraCommand::SetMirror{true, false})});
  EXPECT_TRUE(phones_->drain(1).empty());
}

// Starts without phones, to show that pausing works on the frame state alone and sets the audio
// level to zero both in the status and in the counter.
TEST_F(StudioControlsTest, PrivacyPausesFramesAndEveryPhone) {
  frame_io().audio_level = 700;
  auto snap = update_studio_control(core_, {.privacy_shutter = true});
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->privacy_shutter);
  EXPECT_EQ(snap->audio_level, 0.0f);
  EXPECT_TRUE(frame_io().video_paused);
  EXPECT_EQ(frame_io().audio_level, 0u);

  // Seated after the pause, so their queues hold just the resume command that follows. Neither
  // phone is in slot 0, which shows that the command is not limited to the active slot.
  phones_->seat({{1, "B"}, {3, "D"}});
  frame_io().audio_level = 700;
  snap = update_studio_control(core_, {.privacy_shutter = false});
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->privacy_shutter);
  EXPECT_FALSE(frame_io().video_paused);
  EXPECT_EQ(frame_io().audio_level, 700u);  // only a pause silences
  for (std::uint8_t slot : {1, 3})
    EXPECT_EQ(phones_->drain(slot),
              std::vector{control(CameraCommand::SetPaused{false})});
}

// No phone is seated, so these settings are checked purely by what the status returns.
TEST_F(StudioControlsTest, StoredOnlyFlags) {
  auto snap = update_studio_control(
      core_, {.oled_battery_saver = false, .virtual_camera_active = true,
              .ai_noise_cancellation = true});
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->oled_battery_saver);
  EXPECT_TRUE(snap->virtual_camera_active);
  EXPECT_TRUE(snap->ai_noise_cancellation);
}

// Each call mixes valid settings with a bad slot, so a check made too late would leave traces in
// the session, the frame state or the queue. All three are looked at, because the pause flag lives
// outside the session.
TEST_F(StudioControlsTest, SlotOutOfRangeFailsBeforeAnyChange) {
  phones_->seat({{0, "A"}});
  const SessionState before = session();
  EXPECT_FALSE(update_studio_control(core_, {.privacy_shutter = true,
                                             .mirror_horizontal = true,
                                             .active_camera_slot = 4}));
  EXPECT_FALSE(set_multi_cam_layout(core_, "grid", 4, std::nullopt));
  // The valid first slot must not be stored before the second one is rejected.
  EXPECT_FALSE(set_multi_cam_layout(core_, "grid", 1, 9));
  EXPECT_FALSE(set_audio_source_slot(core_, 4));
  EXPECT_EQ(session(), before);
  EXPECT_FALSE(frame_io().video_paused);
  EXPECT_TRUE(phones_->drain(0).empty());
}

// The target slot 2 comes from the change itself, so mirror and key frame can still be sent there.
TEST_F(StudioControlsTest, PoisonedSessionStillSendsWhatNeedsNoSession) {
  phones_->seat({{0, "A"}, {2, "C"}});
  poison(core_->session);
  auto snap = update_studio_control(
      core_, {.mirror_horizontal = true, .virtual_mic_active = true,
              .active_camera_slot = 2, .active_lens = "front",
              .resolution_label = "720p"});
  // The error comes from reading the status at the end, when the messages checked below are
  // already queued.
  EXPECT_EQ(snap.error(), "session lock poisoned");
  // The lens and stream commands are absent, although both settings were given, because they
  // depend on the session.
  EXPECT_EQ(phones_->drain(2),
            (std::vector{control(CameraCommand::SetMirror{true, false}),
                         keyframe()}));
  // The audio slot is normally read from the session. With that unreadable the command goes to
  // slot 0, not to the slot 2 named in the change.
  EXPECT_EQ(phones_->drain(0),
            std::vector{control(CameraCommand::SetAudioMuted{false})});
  EXPECT_EQ(get_session_status(core_).error(), "session lock poisoned");
  EXPECT_EQ(set_multi_cam_layout(core_, "grid", 1, 2).error(),
            "session lock poisoned");
  EXPECT_EQ(set_audio_source_slot(core_, 1).error(), "session lock poisoned");
}

// Each row starts from active 0 and secondary 1. A primary of 1 alone swaps them to 1 and 0, but
// with an explicit secondary of 1 both end up as 1, since a given secondary is taken as it is.
TEST_F(StudioControlsTest, LayoutChoicesAndSlotSwaps) {
  struct Case {
    const char* layout;
    std::optional<std::uint8_t> primary, secondary;
    const char* want_layout;
    std::uint8_t want_active, want_secondary;
  } cases[] = {
      {"split", 1, std::nullopt, "split", 1, 0},
      {"split", 1, 1, "split", 1, 1},
      {"Picture_In_Picture", std::nullopt, std::nullopt, "pip", 0, 1},
      {" pip", std::nullopt, std::nullopt, "single", 0, 1},
      {"pip", std::nullopt, 3, "pip", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    // One phone, so the refresh after the change keeps the choices.
    phones_.emplace(core_);
    {
      // Removes the phones of the previous row. The block releases the write lock before phones
      // are seated again.
      auto devices = core_->connected_devices.write();
      ASSERT_TRUE(devices);
      (*devices)->clear();
    }
    phones_->seat({{1, "B"}});
    // The layout and slots persist in the core, so without this a row would start from the result
    // of the one before.
    edit_session([](SessionState& s) {
      s.active_camera_slot = 0;
      s.secondary_camera_slot = 1;
      s.layout_mode = "single";
    });
    auto snap = set_multi_cam_layout(core_, c.layout, c.primary, c.secondary);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->layout_mode, c.want_layout);
    // The slots are compared only in rows that give a primary. In the others slot 0 starts as
    // active with no phone in it, and just the layout name is checked.
    if (c.primary) {
      EXPECT_EQ(snap->active_camera_slot, c.want_active);
      EXPECT_EQ(snap->secondary_camera_slot, c.want_secondary);
    }
  }
}

// Drains between the calls, so each layout is judged by its own requests.
TEST_F(StudioControlsTest, LayoutAsksEveryShownSlotForAKeyFrame) {
  phones_->seat({{0, "A"}, {1, "B"}, {2, "C"}, {3, "D"}});
  auto snap = set_multi_cam_layout(core_, "QUAD", std::nullopt, std::nullopt);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->layout_mode, "grid");
  for (std::uint8_t slot = 0; slot < 4; ++slot)
    EXPECT_EQ(phones_->drain(slot), std::vector{keyframe()}) << int(slot);

  // Slots 0 and 1 are seated but not shown, so they must not be asked.
  snap = set_multi_cam_layout(core_, "pip", 2, 3);
  ASSERT_TRUE(snap);
  EXPECT_EQ(phones_->drain(2), std::vector{keyframe()});
  EXPECT_EQ(phones_->drain(3), std::vector{keyframe()});
  EXPECT_TRUE(phones_->drain(0).empty());
  EXPECT_TRUE(phones_->drain(1).empty());

  // No slot is given, so slot 2 stays active from the previous call and is the only one shown.
  snap = set_multi_cam_layout(core_, "single", std::nullopt, std::nullopt);
  ASSERT_TRUE(snap);
  EXPECT_EQ(phones_->drain(2), std::vector{keyframe()});
  EXPECT_TRUE(phones_->drain(3).empty());
}

// An absent slot clears the pin here, unlike in the change records, where absent means leave as
// is.
TEST_F(StudioControlsTest, AudioSourceSlotPinsAndClears) {
  auto snap = set_audio_source_slot(core_, 3);
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->audio_source_slot, 3);  // accepted with slot 3 empty
  snap = set_audio_source_slot(core_, std::nullopt);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->audio_source_slot, std::nullopt);
}

TEST_F(StudioControlsTest, AutoAcceptIsSavedToTheStore) {
  ASSERT_TRUE(core_->store_path);
  // The loader takes the folder, not the path of the store file.
  const auto folder = core_->store_path->parent_path().string();
  EXPECT_EQ(get_auto_accept_trusted(core_), true);
  EXPECT_EQ(set_auto_accept_trusted(core_, false), false);
  EXPECT_EQ(get_auto_accept_trusted(core_), false);
  auto on_disk = storage::load_trust_store(folder);
  ASSERT_TRUE(on_disk);
  EXPECT_FALSE(on_disk->store.auto_accept_trusted);

  // Memory and disk both hold false at this point. With the lock poisoned, reading falls back to
  // true, and setting true returns true without saving, which the false still on disk confirms.
  poison(core_->persisted);
  EXPECT_EQ(get_auto_accept_trusted(core_), true);
  EXPECT_EQ(set_auto_accept_trusted(core_, true), true);
  on_disk = storage::load_trust_store(folder);
  ASSERT_TRUE(on_disk);
  EXPECT_FALSE(on_disk->store.auto_accept_trusted);
}

// Settings calls race the pollers and the runtime-side refresh; none may
// hold two locks at once or tear a record.
TEST_F(StudioControlsTest, ConcurrentControlsAndPolls) {
  phones_->seat({{0, "A"}, {1, "B"}});
  std::atomic<bool> stop{false};
  // Reads and refreshes without pause while the main thread changes settings, so both sides keep
  // meeting at the same locks.
  std::thread poller([&] {
    while (!stop) {
      (void)get_session_status(core_);
      (void)get_studio_fx(core_);
      refresh_session_status(*core_);
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Alternates 0 and 1, so the active and secondary slots are swapped again and again while the
    // poller reads them.
    const std::uint8_t slot = static_cast<std::uint8_t>(i % 2);
    // The rate runs from 30 to 60, since i % 31 is 0 to 30, and the shutter is set on every third
    // round.
    ASSERT_TRUE(update_studio_control(
        core_, {.privacy_shutter = i % 3 == 0, .active_camera_slot = slot,
                .active_lens = i % 2 ? "front" : "2x",
                .fps_target = static_cast<std::uint8_t>(30 + i % 31)}));
    ASSERT_TRUE(set_multi_cam_layout(core_, "pip", std::nullopt, std::nullopt));
    // Gives 1 to 4, which is within the zoom range.
    ASSERT_TRUE(update_studio_fx(core_, {.zoom = 1.0f + (i % 4)}));
    // Empties the queues each round, because a full queue would drop messages.
    phones_->drain_all();
  }
  // Has to come before the join, or the poller's loop would never end.
  stop = true;
  poller.join();
  auto snap = get_session_status(core_);
  ASSERT_TRUE(snap);
  // Swapping keeps the two slots different, so equal values would mean that an update was lost or
  // mixed with another.
  EXPECT_NE(snap->active_camera_slot, snap->secondary_camera_slot);
}

}  // namespace
}  // namespace core::service
