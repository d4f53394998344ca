/*
 * Drives the plug-in through a headless engine: the tests send method calls over its channel and
 * check the replies, the compositor's settings, the ring's bytes and the drawn frames. PluginTest
 * attaches a plug-in with a fake camera and fake audio devices but no core. LivePluginTest names
 * the fake core instead and delivers encoded units to it, which pass through the slot threads and
 * the compositor to the ring and the preview. The private ring and the fake core must exist before
 * the plug-in is attached. The tests after these build or load a plug-in by hand, for failed
 * construction, repeated texture ids and the C export.
 */
#include "plugin/vx_texture_plugin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/audio/fake_endpoints.h"
#include "platform/decode/test_clips.h"
#include "platform/embedding/headless_engine.h"
#include "plugin/plugin_test_support.h"
#include "plugin/ring/ring_test_support.h"

namespace vx_texture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::embedding::EncodableList;
using platform::embedding::EncodableMap;
using platform::embedding::EncodableValue;
using platform::embedding::HeadlessEngine;
using platform::embedding::MethodChannel;
using platform::embedding::MethodResultFunctions;
using testing::error;
using testing::FakeCore;
using testing::map;
using testing::ok;
using testing::Reply;

// Thrown by fakes: no std::exception, which nothing may let out either.
struct NotAStdException {};

// Answers from plain fields that a test changes between calls. With `throws` set, the start, the
// status and the set-up throw, while the two queries and the stop still answer.
class FakeCamera : public VirtualCameraControl {
 public:
  bool IsVirtualCameraApiAvailable() const override { return api; }
  bool IsComServerRegistered() const override { return registered; }
  platform::com::HRESULT StartVirtualCamera(std::string_view name) override {
    if (throws) throw NotAStdException{};
    started_with = std::string(name);
    return start_result;
  }
  void StopVirtualCamera() override { ++stops; }
  VirtualCameraDriverStatus GetVirtualCameraDriverStatus() const override {
    if (throws) throw NotAStdException{};
    return {true, true, false, "Virtual Camera driver up to date."};
  }
  std::string RegisterVirtualCameraDriver(const std::function<void()>& reopen) override {
    // An int here and a plain struct in the other methods: a handler that catches only
    // std::exception would let both through.
    if (throws) throw 7;
    // Called without a check. An empty std::function would throw std::bad_function_call, so the
    // answer "registered" also shows that the plug-in passed a real one.
    reopen();
    return "registered";
  }
  bool api = true, registered = true, throws = false;
  platform::com::HRESULT start_result = 0;
  std::string started_with;
  int stops = 0;
};

// The plug-in is attached in SetUp and not in the constructor, so that a derived fixture's
// constructor can still change core_module_.
class PluginTest : public ::testing::Test {
 protected:
  explicit PluginTest(bool with_textures = true) : engine_(with_textures) {}

  void SetUp() override {
    auto camera = std::make_unique<FakeCamera>();
    // The options take ownership below; this pointer is for the test's use and is good only while
    // the plug-in lives.
    camera_ = camera.get();
    using platform::audio::FakeDevice;
    speaker_ = std::make_shared<FakeDevice>(FakeDevice::Config{.id = "spk", .name = "Speakers"});
    cable_ = std::make_shared<FakeDevice>(FakeDevice::Config{.id = "cab", .name = "CABLE Input"});
    VxTexturePluginOptions options;
    options.intake.core_module = core_module_;
    options.audio_endpoints = std::make_shared<platform::audio::FakeEndpoints>(
        std::vector<std::shared_ptr<FakeDevice>>{speaker_, cable_});
    options.virtual_camera = std::move(camera);
    auto ref = engine_.engine().GetRegistrarForPlugin(kPluginName);
    auto* registrar = platform::embedding::PluginRegistrarManager::GetInstance()->GetRegistrar(ref);
    plugin_ = VxTexturePlugin::AttachToRegistrar(registrar, std::move(options));
  }

  // Goes over the channel and not through plugin_, so it can still be used once the plug-in is
  // destroyed and then gives an empty Reply.
  Reply call(const std::string& method, EncodableValue args = {}) {
    return testing::CallMethod(engine_, channel_, method, std::move(args));
  }

  bool poll(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    return testing::PollEngine(engine_, done, timeout);
  }

  // Opens the ring's file anew for each call and returns a copy of the header, so two calls can
  // see different states and the copy outlives the view.
  plugin::ring::FrameRingHeader ring_header() {
    plugin::ring::testing::RingBytes bytes(ring_.file());
    return bytes.header();
  }

  // Declared ahead of engine_, so it is built first and destroyed after it.
  plugin::ring::testing::PrivateRing ring_;  // before the plug-in opens it
  std::string core_module_ = "libvx_no_core_here.so";
  HeadlessEngine engine_;
  MethodChannel channel_{engine_.messenger(), kTextureChannelName};
  FakeCamera* camera_ = nullptr;
  std::shared_ptr<platform::audio::FakeDevice> speaker_, cable_;
  VxTexturePlugin* plugin_ = nullptr;
};

// The expected defaults are one picture from slot 0, slot 1 as the second, and the watermark as
// the one switch that is on. The ring's magic is there although no picture has come, because the
// constructor opens the ring.
TEST_F(PluginTest, FreshPluginDefaults) {
  const Compositor& c = plugin_->compositor();
  EXPECT_EQ(c.layout.load(), LAYOUT_SINGLE);
  EXPECT_EQ(c.primary_slot.load(), 0);
  EXPECT_EQ(c.secondary_slot.load(), 1);
  EXPECT_TRUE(c.watermark_enabled.load());
  EXPECT_FALSE(c.privacy_shutter.load());
  EXPECT_FALSE(c.mirror_horizontal.load());
  EXPECT_FALSE(StudioFxWanted(c.studio_fx()));
  EXPECT_EQ(plugin_->live_texture_id(), -1);
  EXPECT_EQ(ring_header().magic, plugin::ring::kFrameRingMagic);
}

// The rows run in order on one plug-in, so state carries over. Method names are case-sensitive:
// "GetBackendName" gets the empty Reply of an unknown method. Setters given a wrong type still
// answer success, while methods that need a texture id answer INVALID_ARGS. An audio device is
// named in the reply when deviceName is given; with deviceId alone the text is the default one.
TEST_F(PluginTest, FixedRepliesAndUnknownMethods) {
  const struct {
    const char* method;
    EncodableValue args;
    Reply want;
  } rows[] = {
      {"getBackendName", {},
       ok("Windows Multi-Slot MF H.264/HEVC Decoder & NV12 Compositor -> Win11 "
          "MFCreateVirtualCamera")},
      {"GetBackendName", {}, Reply{}},
      {"nope", map({{"x", 1}}), Reply{}},
      {"setMultiCamLayout", EncodableValue(5), ok()},
      {"clearSlotFrame", {}, ok()},
      {"setWatermarkEnabled", map({{"enabled", "yes"}}), ok()},
      {"setPrivacyShutter", {}, ok()},
      {"setMirrorHorizontal", map({{"enabled", 1}}), ok()},
      {"setStudioFx", EncodableValue(EncodableList{}), ok()},
      {"createPreviewTexture", {}, error("INVALID_ARGS", "Expected width and height map.")},
      {"attachLiveVideoSink", {}, error("INVALID_ARGS", "Expected textureId.")},
      {"presentTestFrame", {}, error("INVALID_ARGS", "Expected textureId and frameIndex.")},
      {"presentTestFrame", map({{"textureId", 99}}), error("NOT_FOUND", "Unknown textureId.")},
      {"disposePreviewTexture", {}, error("INVALID_ARGS", "Expected textureId.")},
      {"disposePreviewTexture", map({{"textureId", 12345}}), ok()},
      {"setAudioOutputConfig", {}, ok("Audio output stopped")},
      {"setAudioOutputConfig", map({{"enabled", false}}), ok("Audio output stopped")},
      {"setAudioOutputConfig", map({{"enabled", true}, {"deviceId", "spk"}}),
       ok("Audio output active -> Windows Default Audio Output")},
      {"setAudioOutputConfig", map({{"enabled", true}, {"deviceName", "Speakers"}}),
       ok("Audio output active -> Speakers")},
      {"registerVirtualCameraDriver", {}, ok("registered")},
      {"setVirtualCameraEnabled", map({{"enabled", "true"}}), ok("Vantorelix Camera stopped")},
      {"setVirtualCameraEnabled", {}, ok("Vantorelix Camera stopped")},
      {"setVirtualCameraEnabled", map({{"enabled", true}}),
       ok("Vantorelix Camera active in Windows 11 (visible in Chrome, Zoom, OBS, Teams)")},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.method, r.args), r.want) << r.method;
  EXPECT_EQ(camera_->started_with, "Vantorelix Camera");
  // The string "true" and the missing map both count as off, and each stops the camera once. The
  // last row, with a real bool, starts it without adding a stop.
  EXPECT_EQ(camera_->stops, 2);
  // The rows above left the audio output on; a call without a map turns it off, as the first audio
  // row shows.
  call("setAudioOutputConfig");
}

// The fields are not put back between the steps, so each step also checks precedence: a missing
// registration hides the failing start, and a missing API hides both.
TEST_F(PluginTest, VirtualCameraTextsFollowTheHostsAnswers) {
  const auto enable = [&] { return call("setVirtualCameraEnabled", map({{"enabled", true}})); };
  camera_->start_result = platform::com::make_hresult(0x80070032);
  EXPECT_EQ(enable(), ok("MFCreateVirtualCamera HRESULT 0x80070032"));
  camera_->start_result = platform::com::make_hresult(0x8000FFFF);
  // The code is printed in lower-case hex, so 8000FFFF comes out as 8000ffff.
  EXPECT_EQ(enable(), ok("MFCreateVirtualCamera HRESULT 0x8000ffff"));
  camera_->registered = false;
  EXPECT_EQ(enable(), ok("One-time setup required: click 'Register Virtual Cam (Admin)' to "
                         "expose Vantorelix Camera in Chrome/OBS/Zoom."));
  camera_->api = false;
  EXPECT_EQ(enable(), ok("Windows 10 detected \xE2\x80\x94 install DirectShow fallback "
                         "(vx_dshow_vcam.dll)"));
  EXPECT_EQ(call("getVirtualCameraDriverStatus"),
            ok(map({{"supported", true},
                    {"installed", true},
                    {"updateRequired", false},
                    {"message", "Virtual Camera driver up to date."}})));
}

// Whatever the work behind a method throws, of any type, stays in the
// plug-in: the method answers its failure value.
TEST_F(PluginTest, AnythingThrownByAMethodsWorkIsAnsweredAsItsFailure) {
  // The two methods that answer text give a failure text, and the status gives an empty map, so a
  // caller still gets the type it expects. The last call shows that the plug-in goes on working
  // after a throw.
  camera_->throws = true;
  EXPECT_EQ(call("setVirtualCameraEnabled", map({{"enabled", true}})), ok("Plug-in call failed."));
  EXPECT_EQ(call("registerVirtualCameraDriver"), ok("Plug-in call failed."));
  EXPECT_EQ(call("getVirtualCameraDriverStatus"), ok(EncodableValue(EncodableMap{})));
  camera_->throws = false;
  EXPECT_EQ(call("registerVirtualCameraDriver"), ok("registered"));
}

// Values are checked through the compositor, since the setters' replies do not tell what was
// stored. Later calls build on what earlier ones left.
TEST_F(PluginTest, SettersStoreClampAndIgnoreWrongTypes) {
  const Compositor& c = plugin_->compositor();
  // Slots are clamped to 0..3, so 7 becomes 3 and -2 becomes 0.
  call("setMultiCamLayout", map({{"layoutMode", "quad"}, {"primarySlot", 7}, {"secondarySlot", -2}}));
  EXPECT_EQ(c.layout.load(), LAYOUT_GRID);
  EXPECT_EQ(c.primary_slot.load(), 3);
  EXPECT_EQ(c.secondary_slot.load(), 0);
  // Layout names are case-sensitive, and an unknown one falls back to single where the layout
  // before it is not kept. A primarySlot of the wrong type, in contrast, leaves the stored 3
  // alone.
  call("setMultiCamLayout", map({{"layoutMode", "Grid"}, {"primarySlot", 2.0}}));
  EXPECT_EQ(c.layout.load(), LAYOUT_SINGLE);
  EXPECT_EQ(c.primary_slot.load(), 3);  // a double is not an int
  call("setMultiCamLayout", map({{"layoutMode", "side_by_side"}}));
  EXPECT_EQ(c.layout.load(), LAYOUT_SPLIT);

  call("setWatermarkEnabled", map({{"enabled", false}}));
  EXPECT_FALSE(c.watermark_enabled.load());
  call("setMirrorHorizontal", map({{"enabled", true}}));
  EXPECT_TRUE(c.mirror_horizontal.load());

  // Effect values may come as whole numbers: contrast 2 is stored as 2.0, though a slot does not
  // accept 2.0 for 2. The title "Warm Sunset" selects the warm look.
  call("setStudioFx", map({{"exposureEv", 1.5}, {"contrast", 2}, {"saturation", 0.5},
                           {"temperature", -0.25}, {"lutTitle", "Warm Sunset"}}));
  auto fx = c.studio_fx();
  EXPECT_FLOAT_EQ(fx.exposure_ev, 1.5f);
  EXPECT_FLOAT_EQ(fx.contrast, 2.0f);
  EXPECT_EQ(fx.look, plugin::effects::LOOK_WARM);
  // Only zoom: the rest kept, the look reset; NaN and wrong types count as
  // not given, infinities are kept for the clamps.
  call("setStudioFx", map({{"zoom", 2}, {"exposureEv", std::nan("")}, {"contrast", "3"}}));
  fx = c.studio_fx();
  EXPECT_FLOAT_EQ(fx.zoom, 2.0f);
  EXPECT_FLOAT_EQ(fx.exposure_ev, 1.5f);
  EXPECT_FLOAT_EQ(fx.contrast, 2.0f);
  EXPECT_FLOAT_EQ(fx.saturation, 0.5f);
  EXPECT_FLOAT_EQ(fx.temperature, -0.25f);
  EXPECT_EQ(fx.look, plugin::effects::LOOK_NONE);
  // A stored NaN would fail the next line, as NaN equals nothing; the zoom of 2 from the call
  // before has to remain.
  call("setStudioFx", map({{"zoom", std::numeric_limits<double>::quiet_NaN()}}));
  EXPECT_FLOAT_EQ(c.studio_fx().zoom, 2.0f);
  call("setStudioFx", map({{"zoom", std::numeric_limits<double>::infinity()}}));
  EXPECT_TRUE(std::isinf(c.studio_fx().zoom));
}

TEST_F(PluginTest, PreviewTexturesAreMadeClampedShownAndDisposed) {
  auto* textures = engine_.textures();
  // Each side is clamped on its own, without keeping the shape: 10000 comes down to 3840 and 10
  // goes up to 64.
  const Reply made = call("createPreviewTexture", map({{"width", 10000}, {"height", 10}}));
  ASSERT_EQ(made.kind, Reply::Success);
  const std::int64_t id = *made.value.get_if<std::int64_t>();
  // A count of 0 accepts the first frame. A new texture shows a picture of its own, with no live
  // source attached.
  auto drawn = textures->WaitForFrame(id, 0, 5s);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->width, 3840u);
  EXPECT_EQ(drawn->height, 64u);

  // A double is no valid width and the height is absent, so both take their defaults, 640 by 360.
  const Reply other = call("createPreviewTexture", map({{"width", 1.5}}));
  const std::int64_t id2 = *other.value.get_if<std::int64_t>();
  drawn = textures->WaitForFrame(id2, 0, 5s);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->width, 640u);
  EXPECT_EQ(drawn->height, 360u);

  // A test frame as a 64-bit id.
  EXPECT_EQ(call("presentTestFrame", map({{"textureId", EncodableValue(id2)}, {"frameIndex", 7}})),
            ok());
  // The count of the frame seen before is the baseline, so the old picture cannot satisfy this
  // wait.
  EXPECT_TRUE(textures->WaitForFrame(id2, drawn->count, 5s));

  EXPECT_EQ(textures->registered_count(), 2u);
  // Sent as a 32-bit id, where the test frame above used 64 bits: both integer sizes must name the
  // same texture.
  EXPECT_EQ(call("disposePreviewTexture", map({{"textureId", static_cast<std::int32_t>(id)}})),
            ok());
  // Polled because the engine may drop the texture only after the reply has come.
  EXPECT_TRUE(poll([&] { return textures->registered_count() == 1; }));
  EXPECT_EQ(call("presentTestFrame", map({{"textureId", EncodableValue(id)}})),
            error("NOT_FOUND", "Unknown textureId."));
}

// The two fakes are set up with nothing but an id and a name, so isVirtualCable has to be worked
// out from those. The list keeps the order of the endpoints.
TEST_F(PluginTest, AudioDevicesAreListedAsMaps) {
  EXPECT_EQ(call("listAudioOutputDevices"),
            ok(EncodableValue(EncodableList{
                map({{"id", "spk"}, {"name", "Speakers"}, {"isVirtualCable", false}}),
                map({{"id", "cab"}, {"name", "CABLE Input"}, {"isVirtualCable", true}})})));
}

// Attaching answers false without a core, yet the id is stored, even though no texture 5 was made.
// Disposing that same id sets it back to -1, again without needing a record.
TEST_F(PluginTest, WithoutACoreTheSinkIsNotAttachedAndKeepsItsId) {
  EXPECT_EQ(call("attachLiveVideoSink", map({{"textureId", 5}})), ok(false));
  EXPECT_EQ(plugin_->live_texture_id(), 5);
  EXPECT_EQ(call("disposePreviewTexture", map({{"textureId", 5}})), ok());
  EXPECT_EQ(plugin_->live_texture_id(), -1);
}

// The slate is written by the call itself: no core is loaded and no picture has arrived, yet the
// sequence goes from 0 to 1.
TEST_F(PluginTest, PrivacyPublishesTheSlateAndLiftsTheFlag) {
  call("setPrivacyShutter", map({{"enabled", true}}));
  {
    plugin::ring::testing::RingBytes bytes(ring_.file());
    EXPECT_EQ(bytes.header().privacy, 1u);
    EXPECT_EQ(bytes.header().sequence, 1u);
    const auto& slot = bytes.slot(bytes.header().latest_slot);
    EXPECT_EQ(slot.width, 1280u);
    EXPECT_EQ(slot.data_size, kCanvasBytes);
    // Checks 1280 x 720 = 921600 bytes for the slate's value, 16. The empty stage in a later test
    // has 18, so the two can be told apart.
    EXPECT_TRUE(bytes.slot_filled(bytes.header().latest_slot, 1280 * 720, 16));
  }
  EXPECT_TRUE(plugin_->compositor().privacy_shutter.load());
  call("setPrivacyShutter", map({{"enabled", false}}));
  EXPECT_EQ(ring_header().privacy, 0u);
  EXPECT_FALSE(plugin_->compositor().privacy_shutter.load());
}

// With the fake core: pictures decoded from a real stream.
class LivePluginTest : public PluginTest {
 protected:
  // Constructors finish before SetUp runs, so by the time the base class attaches the plug-in,
  // this name is set and core_ has opened the library.
  LivePluginTest() { core_module_ = "libvx_fake_core.so"; }
  void SetUp() override {
    PluginTest::SetUp();
    // The process id keeps test processes that run side by side from sharing, and removing, each
    // other's clips.
    dir_ = fs::temp_directory_path() / ("vx-plugin-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    using platform::decode::VideoCodec;
    namespace t = platform::decode::test;
    ASSERT_TRUE(t::MakeLosslessClip(VideoCodec::H264, 320, 240, 4, dir_ / "clip.h264"));
    // One unit per picture: the four pictures of the clip must give four units, which the
    // streaming tests replay in a loop.
    units_ = t::SplitAtDelimiters(t::ReadAll(dir_ / "clip.h264"), VideoCodec::H264);
    ASSERT_EQ(units_.size(), 4u);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The first unit (the key frame) to `slot`, then waits until the ring
  // holds a picture.
  bool stream_key_frame(std::uint8_t slot) {
    core_.deliver(slot, units_[0].data(), units_[0].size(), 1, 1, 1000);
    // Decoding happens on a slot thread, so the result is polled for. The wait means something
    // only if the ring's sequence was 0 before; after an earlier picture it would end at once.
    return poll([&] { return ring_header().sequence > 0; });
  }

  FakeCore core_{VX_FAKE_CORE_PATH};  // opened before the plug-in binds it
  fs::path dir_;
  std::vector<std::vector<std::uint8_t>> units_;
};

TEST_F(LivePluginTest, LiveFramesReachTheRingAndTheLiveTexture) {
  // With the watermark off and one picture on stage, the ring gets the picture at its own width of
  // 320 and not on the 1280 canvas.
  call("setWatermarkEnabled", map({{"enabled", false}}));
  const std::int64_t id = *call("createPreviewTexture", map({})).value.get_if<std::int64_t>();
  const auto before = engine_.textures()->WaitForFrame(id, 0, 5s);
  ASSERT_TRUE(before);
  EXPECT_EQ(call("attachLiveVideoSink", map({{"textureId", EncodableValue(id)}})), ok(true));
  EXPECT_TRUE(core_.registered(0));
  EXPECT_TRUE(core_.registered(2));
  // No audio device was chosen in this test: attaching the sink starts the output by itself, and
  // on the cable although the speakers are listed first.
  EXPECT_TRUE(cable_->wait_started(5s));  // audio started on the cable

  ASSERT_TRUE(stream_key_frame(0));
  {
    plugin::ring::testing::RingBytes bytes(ring_.file());
    const auto& slot = bytes.slot(bytes.header().latest_slot);
    EXPECT_EQ(slot.width, 320u);
    // The core's 1000 arrives as 10000: microseconds times ten give units of 100 ns.
    EXPECT_EQ(slot.timestamp_100ns, 10000u);
  }
  EXPECT_TRUE(engine_.textures()->WaitForFrame(id, before->count, 5s));
  EXPECT_TRUE(plugin_->compositor().live_frames.load());
  // Live pictures own the preview, even for an unknown id.
  EXPECT_EQ(call("presentTestFrame", map({{"textureId", 777}})), ok());

  // An absent textureId names no texture: the callbacks stay.
  call("attachLiveVideoSink", map({}));
  EXPECT_EQ(plugin_->live_texture_id(), -1);
  // The live id is -1 now, and this call names no texture. The two must not be taken for a match,
  // or the callbacks would be unregistered.
  call("disposePreviewTexture", map({}));
  EXPECT_TRUE(core_.registered(0));
  call("attachLiveVideoSink", map({{"textureId", EncodableValue(id)}}));
  // Disposing the texture that is live also takes the frame callbacks off the core, as the checks
  // on slots 0 and 2 show.
  call("disposePreviewTexture", map({{"textureId", EncodableValue(id)}}));
  EXPECT_FALSE(core_.registered(0));
  EXPECT_FALSE(core_.registered(2));
}

TEST_F(LivePluginTest, ClearingSlots) {
  // Texture 1 was not created here. The callbacks are registered all the same, and the ring gets
  // pictures without a preview.
  call("attachLiveVideoSink", map({{"textureId", 1}}));
  ASSERT_TRUE(stream_key_frame(0));
  // Indices outside 0..3 change nothing at all.
  for (const EncodableValue& bad : {map({{"slotIndex", 4}}), map({{"slotIndex", -1}}),
                                    map({{"slotIndex", "0"}}), map({})}) {
    // Slot 0 holds the only picture, so if "0" or a missing index were read as slot 0, the ring
    // would be emptied and live_frames would drop.
    EXPECT_EQ(call("clearSlotFrame", bad), ok());
    EXPECT_GT(ring_header().sequence, 0u);
    EXPECT_TRUE(plugin_->compositor().live_frames.load());
  }
  // Another slot with a picture: recomposed, the ring keeps going.
  call("setMultiCamLayout", map({{"layoutMode", "grid"}}));
  core_.deliver(2, units_[0].data(), units_[0].size(), 1, 1, 2000);
  // Waits until slot 2 holds a picture; without it, clearing slot 0 next would be clearing the
  // last one and would empty the ring.
  ASSERT_TRUE(poll([&] { return plugin_->compositor().SlotValid(2); }));
  call("clearSlotFrame", map({{"slotIndex", 0}}));
  EXPECT_GT(ring_header().sequence, 0u);
  // The last one: test frames come back and the ring is empty.
  call("clearSlotFrame", map({{"slotIndex", 2}}));
  // A sequence of 0 means that the ring holds no picture, the same state that a closed ring shows.
  EXPECT_EQ(ring_header().sequence, 0u);
  EXPECT_FALSE(plugin_->compositor().live_frames.load());
}

// A phone in slot 0 whose pictures show and one in slot 1 whose 4:4:4
// pictures the decoder does not show: neither the phone in slot 1 on air
// nor slot 0's phone leaving keeps slot 0's picture on the stage.
TEST_F(LivePluginTest, AnUnshownPictureOnAirOrAPhoneThatLeftShowsNoOtherPicture) {
  using platform::decode::VideoCodec;
  namespace t = platform::decode::test;
  // The same size as the shown clip, so only the pixel format sets the two apart.
  ASSERT_TRUE(t::MakeLosslessClip(VideoCodec::H264, 320, 240, 2, dir_ / "444.h264", {},
                                  "yuv444p"));
  const auto unshown = t::SplitAtDelimiters(t::ReadAll(dir_ / "444.h264"), VideoCodec::H264);
  ASSERT_FALSE(unshown.empty());
  call("setWatermarkEnabled", map({{"enabled", false}}));
  const std::int64_t id = *call("createPreviewTexture", map({})).value.get_if<std::int64_t>();
  call("attachLiveVideoSink", map({{"textureId", EncodableValue(id)}}));
  // Compares each byte with the same channel of the first pixel, starting at the second pixel:
  // byte 9 is checked against byte 1.
  const auto one_colour = [](const platform::embedding::DrawnFrame& f) {
    for (std::size_t i = 4; i < f.rgba.size(); ++i) {
      if (f.rgba[i] != f.rgba[i % 4]) return false;
    }
    return true;
  };
  // The preview's next picture after `count`: one colour all over (the
  // empty stage), not slot 0's moving test picture.
  const auto next_preview_is_empty = [&](std::uint64_t& count) {
    // Asks for a frame newer than `count` and then moves `count` on, so each use judges a frame
    // drawn since the one before.
    const auto drawn = engine_.textures()->WaitForFrame(id, count, 5s);
    if (!drawn) return ::testing::AssertionFailure() << "no picture after " << count;
    count = drawn->count;
    if (drawn->width != 1280 || !one_colour(*drawn)) {
      return ::testing::AssertionFailure() << "a picture of " << drawn->width << " drawn";
    }
    return ::testing::AssertionSuccess();
  };
  const struct {
    const char* what;
    bool other_on_air;  // slot 1 put on air before slot 0's phone leaves
  } cases[] = {{"slot 1 on air, then slot 0 leaves", true}, {"slot 0 on air leaves", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed on the second pass, because the first one leaves slot 1 on air.
    call("setMultiCamLayout", map({{"layoutMode", "single"}, {"primarySlot", 0}}));
    // Works on the second pass too, since clearing slot 0 at the end of the first brought the
    // sequence back to 0.
    ASSERT_TRUE(stream_key_frame(0));
    // Slot 0's picture drawn (the test pattern before it has the
    // texture's own size).
    std::uint64_t count = 0;
    // A timeout of 0 ms only looks at what is drawn now, and the poll repeats it. `count` ends as
    // the number of a frame with slot 0's picture, from which the checks below start.
    ASSERT_TRUE(poll([&] {
      const auto drawn = engine_.textures()->WaitForFrame(id, 0, 0ms);
      count = drawn ? drawn->count : 0;
      return drawn && drawn->width == 320 && !one_colour(*drawn);
    }));
    for (std::size_t i = 0; i < unshown.size(); ++i) {
      // Only the first unit is marked as a key frame, and the times rise by one with each unit.
      core_.deliver(1, unshown[i].data(), unshown[i].size(), 1, i == 0, 2000 + i);
    }
    if (c.other_on_air) {
      call("setMultiCamLayout", map({{"layoutMode", "single"}, {"primarySlot", 1}}));
      {
        plugin::ring::testing::RingBytes bytes(ring_.file());
        const auto latest = bytes.header().latest_slot;
        // Slot 1 has no picture to show, so the ring gets the 1280-wide empty stage, filled with
        // 18, and not slot 0's 320-wide picture.
        EXPECT_EQ(bytes.slot(latest).width, 1280u);
        EXPECT_TRUE(bytes.slot_filled(latest, 1280 * 720, 18));
      }
      EXPECT_TRUE(next_preview_is_empty(count));
    }
    call("clearSlotFrame", map({{"slotIndex", 0}}));
    EXPECT_EQ(ring_header().sequence, 0u);  // the camera's placeholder
    EXPECT_TRUE(next_preview_is_empty(count));
    // Checked after the ring and the preview: the 4:4:4 units were delivered but never made slot 1
    // valid, which is why clearing slot 0 emptied the ring.
    EXPECT_FALSE(plugin_->compositor().SlotValid(1));
  }
}

// Four phones stream while the app clears slots (ThreadSanitizer build).
TEST_F(LivePluginTest, ClearSlotFrameWhileFourSlotsStream) {
  call("setMultiCamLayout", map({{"layoutMode", "grid"}}));
  call("attachLiveVideoSink", map({{"textureId", 1}}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> phones;
  for (std::uint8_t s = 0; s < 4; ++s) {
    // `s` is captured by value because the loop changes it while the threads run. The rest is
    // shared by reference, so the threads are joined before the test returns.
    phones.emplace_back([&, s] {
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        const auto& u = units_[i % units_.size()];
        // With four units, every fourth delivery is the key frame again, so a slot that was
        // cleared can pick the stream up at the next round.
        core_.deliver(s, u.data(), u.size(), 1, i % units_.size() == 0, i);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // Twenty rounds clear each slot five times. The shutter is closed at rounds 0 and 10 and opened
  // at the others, so the test ends with it open.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(call("clearSlotFrame", map({{"slotIndex", i % 4}})), ok());
    call("setPrivacyShutter", map({{"enabled", i % 10 == 0}}));
  }
  stop.store(true);
  for (auto& p : phones) p.join();
}

TEST_F(LivePluginTest, DestroyingWhilePhonesStream) {
  call("attachLiveVideoSink", map({{"textureId", 1}}));
  std::atomic<bool> stop{false};
  std::atomic<int> delivered_after{0};
  std::atomic<bool> destroyed{false};
  std::vector<std::thread> phones;
  for (std::uint8_t s = 0; s < 4; ++s) {
    phones.emplace_back([&, s] {
      for (std::uint64_t i = 0; !stop.load(); ++i) {
        const auto& u = units_[i % units_.size()];
        // Read before the delivery: one that began before the shutdown and ended after it is
        // allowed, and only one begun afterwards counts against the plug-in.
        const bool was_destroyed = destroyed.load();
        if (core_.deliver(s, u.data(), u.size(), 1, i % units_.size() == 0, i) && was_destroyed) {
          ++delivered_after;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ASSERT_TRUE(poll([&] { return ring_header().sequence > 0; }));
  // Destroys the plug-in while all four threads still deliver, so unregistering the callbacks has
  // to cope with deliveries under way.
  engine_.engine().Shutdown();
  destroyed.store(true);
  EXPECT_EQ(ring_header().sequence, 0u);  // closed: emptied
  // Keeps the phones sending for a while after the shutdown, so a callback left behind would have
  // time to show up in the count or in the ring.
  std::this_thread::sleep_for(50ms);
  stop.store(true);
  for (auto& p : phones) p.join();
  EXPECT_EQ(delivered_after.load(), 0);
  EXPECT_EQ(ring_header().sequence, 0u);  // nothing written after the close
  EXPECT_FALSE(core_.registered(0));
  // No call reaches the destroyed plug-in.
  EXPECT_EQ(call("getBackendName"), Reply{});
}

TEST(PluginConstruction, ASlotThreadThatCannotStartRegistersNothing) {
  plugin::ring::testing::PrivateRing ring;
  HeadlessEngine engine;
  auto ref = engine.engine().GetRegistrarForPlugin(kPluginName);
  auto* registrar = platform::embedding::PluginRegistrarManager::GetInstance()->GetRegistrar(ref);
  VxTexturePluginOptions options;
  options.audio_endpoints = std::make_shared<platform::audio::FakeEndpoints>(
      std::vector<std::shared_ptr<platform::audio::FakeDevice>>{});
  int started = 0;
  options.intake.launch = [&](std::thread& t, std::function<void()> body) {
    // Refuses the fourth of the four slot threads. The constructor must then stop and join the
    // three that run, because destroying a joinable std::thread ends the process.
    if (started == 3) return std::make_error_code(std::errc::resource_unavailable_try_again);
    ++started;
    t = std::thread(std::move(body));
    return std::error_code{};
  };
  // AttachToRegistrar lets the exception out, so its type can be checked here;
  // RegisterWithRegistrar would turn it into false.
  EXPECT_THROW(VxTexturePlugin::AttachToRegistrar(registrar, std::move(options)),
               std::system_error);
  MethodChannel channel(engine.messenger(), kTextureChannelName);
  bool not_implemented = false;
  // Only the not-implemented callback is given: it is called when the channel has no handler, so
  // it shows that none was left on the failed plug-in.
  channel.InvokeMethod("getBackendName", {},
                       std::make_unique<MethodResultFunctions>(
                           nullptr, nullptr, [&] { not_implemented = true; }));
  EXPECT_TRUE(engine.RunUntil([&] { return not_implemented; }, 5s));
}

// What the export runs: a plug-in whose construction throws, whatever it
// throws, is not registered, and nothing reaches the engine.
TEST(PluginConstruction, AnythingThrownWhileRegisteringStaysInThePlugin) {
  plugin::ring::testing::PrivateRing ring;
  HeadlessEngine engine;
  for (int kind = 0; kind < 2; ++kind) {
    VxTexturePluginOptions options;
    options.audio_endpoints = std::make_shared<platform::audio::FakeEndpoints>(
        std::vector<std::shared_ptr<platform::audio::FakeDevice>>{});
    options.virtual_camera = std::make_unique<FakeCamera>();
    // The return type is spelled out because the body only throws, and the lambda would otherwise
    // be deduced to return void. Kind 0 throws a type outside std::exception, kind 1 one derived
    // from it.
    options.intake.launch = [kind](std::thread&, std::function<void()>) -> std::error_code {
      if (kind == 0) throw NotAStdException{};
      throw std::runtime_error("no threads today");
    };
    EXPECT_FALSE(RegisterWithRegistrar(engine.engine().GetRegistrarForPlugin(kPluginName),
                                       std::move(options)))
        << kind;
  }
  EXPECT_FALSE(RegisterWithRegistrar(nullptr));
  MethodChannel channel(engine.messenger(), kTextureChannelName);
  // Asked on the same engine after both failed attempts and the null one, so a handler left by
  // either attempt would answer here.
  EXPECT_EQ(testing::CallMethod(engine, channel, "getBackendName"), Reply{});
}

// The registrar may hand out an id it had given before: the map's record
// is replaced, and the texture just registered stays registered.
TEST(PluginTextures, ARepeatedIdReplacesTheRecord) {
  // Hands out id 7 each time and remembers the latest texture. Unregistering forgets that texture
  // and calls `done` at once, so an unregistration at the wrong moment shows up in both fields.
  class OneIdRegistrar : public platform::embedding::TextureRegistrar {
   public:
    std::int64_t RegisterTexture(platform::embedding::PixelBufferTexture* t) override {
      texture = t;
      return 7;
    }
    bool MarkTextureFrameAvailable(std::int64_t id) override { return id == 7 && texture; }
    void UnregisterTexture(std::int64_t id, std::function<void()> done) override {
      unregistered.push_back(id);
      texture = nullptr;
      done();
    }
    platform::embedding::PixelBufferTexture* texture = nullptr;
    std::vector<std::int64_t> unregistered;
  };
  plugin::ring::testing::PrivateRing ring;
  OneIdRegistrar registrar;
  {
    VxTexturePluginOptions options;
    options.intake.core_module = "libvx_no_core_here.so";
    options.audio_endpoints = std::make_shared<platform::audio::FakeEndpoints>(
        std::vector<std::shared_ptr<platform::audio::FakeDevice>>{});
    options.virtual_camera = std::make_unique<FakeCamera>();
    // Built directly and with no engine. The enclosing block ends its life before the final check,
    // while the registrar it borrows is still there.
    VxTexturePlugin plugin(&registrar, std::move(options));
    // Calls DispatchMethodCall without a channel. The callbacks write to a local by reference, so
    // the answer must come before the dispatch returns; if none came, the result is the empty
    // Reply.
    auto call = [&](const char* method, EncodableValue args) {
      std::optional<Reply> reply;
      plugin.DispatchMethodCall(
          {method, std::move(args)},
          std::make_unique<MethodResultFunctions>(
              [&](const EncodableValue& v) { reply = ok(v); },
              [&](const std::string& c, const std::string& m, const EncodableValue&) {
                reply = error(c, m);
              },
              [&] { reply = Reply{}; }));
      return reply.value_or(Reply{});
    };
    EXPECT_EQ(call("createPreviewTexture", map({{"width", 64}, {"height", 64}})),
              ok(EncodableValue(std::int64_t{7})));
    EXPECT_EQ(call("createPreviewTexture", map({{"width", 128}, {"height", 64}})),
              ok(EncodableValue(std::int64_t{7})));
    // Unregistering the first texture by its id would hit the second one, since both are 7. The
    // old record must go without a word to the registrar.
    EXPECT_TRUE(registrar.unregistered.empty());
    ASSERT_NE(registrar.texture, nullptr);
    const auto* pixels = registrar.texture->CopyPixelBuffer(128, 64);
    ASSERT_NE(pixels, nullptr);
    // A width of 128 shows that the registrar's pointer is the second texture, still alive, and
    // not the replaced one of 64.
    EXPECT_EQ(pixels->width, 128u);
    EXPECT_EQ(call("presentTestFrame", map({{"textureId", 7}, {"frameIndex", 1}})), ok());
  }
  // Two textures were made but id 7 is unregistered once, by the destructor, as the map held a
  // single record.
  EXPECT_EQ(registrar.unregistered, std::vector<std::int64_t>{7});
}

// The deliverable through its C export, as the runner registers it.
TEST(PluginLibrary, RegistersThroughItsCExport) {
  plugin::ring::testing::PrivateRing ring;
  HeadlessEngine engine(false);
  // RTLD_NOW resolves every symbol on loading, so a missing one fails here and not in the middle
  // of a call. The library is not closed, because the engine holds a plug-in whose code lives in
  // it.
  void* lib = dlopen(VX_TEXTURE_PLUGIN_PATH, RTLD_NOW);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto reg = reinterpret_cast<void (*)(VxPluginRegistrarRef)>(
      dlsym(lib, "VxTexturePluginCApiRegisterWithRegistrar"));
  ASSERT_NE(reg, nullptr);
  reg(nullptr);  // no such registrar: nothing happens
  reg(engine.engine().GetRegistrarForPlugin(kPluginName));
  MethodChannel channel(engine.messenger(), kTextureChannelName);
  std::optional<Reply> reply;
  // An error reply proves that the plug-in's handler is in place: with no handler the unset third
  // callback would be due, and the wait below would time out. In the other tests the same empty
  // map makes a texture; here the engine was built without textures.
  channel.InvokeMethod("createPreviewTexture", map({}),
                       std::make_unique<MethodResultFunctions>(
                           nullptr,
                           [&](const std::string& c, const std::string& m, const EncodableValue&) {
                             reply = error(c, m);
                           },
                           nullptr));
  EXPECT_TRUE(engine.RunUntil([&] { return reply.has_value(); }, 5s));
  // No texture registrar.
  EXPECT_EQ(reply.value_or(Reply{}), error("INVALID_ARGS", "Expected width and height map."));
}

}  // namespace
}  // namespace vx_texture
