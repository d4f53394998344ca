/*
 * Exercises the intake against small shared libraries that record the registered callbacks, so a
 * test can fetch a callback and call it as the core would. Where queue contents matter, the
 * launcher makes no thread, and the queued timestamps show where a unit went. Other tests run real
 * threads to check naming, a failed start and stopping under load. Tests that need a core open it
 * first, and the intake then finds it by its bare module name.
 */
#include "plugin/intake/frame_intake.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/audio/fake_endpoints.h"
#include "plugin/audio/audio_output.h"

namespace vx_texture {
namespace {

class NullSink : public PictureSink {
 public:
  void StoreSlotFrame(std::uint8_t, const std::uint8_t*, std::uint32_t, std::uint32_t,
                      std::uint32_t, std::uint64_t, bool) override {}
};

using AnyCallback = void (*)();

// The stand-in core of this folder, opened by the test first so the intake
// finds it loaded.
struct FakeCore {
  // The handle is not closed, so the library and what it has recorded stay for later tests;
  // detaching leaves it empty for them.
  FakeCore() {
    handle = dlopen(VX_FAKE_CORE_PATH, RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    callback = reinterpret_cast<AnyCallback (*)(int, void**)>(
        dlsym(handle, "fake_core_callback"));
  }
  VxSlotVideoFrameCallback slot(void** ud) const {
    return reinterpret_cast<VxSlotVideoFrameCallback>(callback(0, ud));
  }
  VxAudioFrameCallback audio(void** ud) const {
    return reinterpret_cast<VxAudioFrameCallback>(callback(2, ud));
  }
  void* handle = nullptr;
  AnyCallback (*callback)(int, void**) = nullptr;
};

FrameIntake::Settings fake_core() { return {.core_module = "libvx_fake_core.so", .launch = {}}; }

// A launcher that makes no thread: the queues then only fill.
FrameIntake::Settings no_threads(std::string module = "libvx_fake_core.so") {
  // The thread object is left untouched and success is reported, so Stop finds nothing to join and
  // nobody takes units from the queues, which makes their contents exact.
  return {.core_module = std::move(module),
          .launch = [](std::thread&, std::function<void()>) { return std::error_code{}; }};
}

TEST(FrameIntake, CallbacksCheckTheirArguments) {
  FakeCore core;
  NullSink sink;
  std::atomic<std::uint8_t> primary{0};
  FrameIntake intake(sink, primary, nullptr, no_threads());
  ASSERT_TRUE(intake.AttachFrameCallbacks());
  void* ud = nullptr;
  VxSlotVideoFrameCallback cb = core.slot(&ud);
  ASSERT_EQ(cb, &FrameIntake::OnSlotVideoFrame);
  ASSERT_EQ(ud, &intake);

  const std::uint8_t au[] = {0, 0, 0, 1, 9};
  const struct {
    const char* name;
    std::uint8_t slot;
    const std::uint8_t* data;
    std::size_t len;
    void* user_data;
  } ignored[] = {
      {"slot 4", 4, au, sizeof au, ud},
      {"slot 255", 255, au, sizeof au, ud},
      {"null data", 1, nullptr, 5, ud},
      {"length 0", 1, au, 0, ud},
      {"no user data", 1, au, sizeof au, nullptr},
  };
  // Each row breaks one argument and keeps the others valid; a timestamp 7 in a queue would show
  // that one got through.
  for (const auto& c : ignored) cb(c.slot, c.data, c.len, 1, 0, 7, c.user_data);
  for (std::uint8_t s = 0; s < 4; ++s) EXPECT_TRUE(intake.slot(s).QueuedTimestamps().empty());

  cb(3, au, sizeof au, 1, 1, 42, ud);
  EXPECT_EQ(intake.slot(3).QueuedTimestamps(), std::vector<std::uint64_t>{42});

  // Audio must be cleared too: its callback was registered although this intake has no audio
  // output.
  intake.DetachFrameCallbacks();
  EXPECT_EQ(core.slot(&ud), nullptr);
  EXPECT_EQ(core.audio(&ud), nullptr);
}

TEST(FrameIntake, SingleStreamFramesGoToThePrimaryOfTheMoment) {
  void* h = dlopen(VX_FAKE_SINGLE_CORE_PATH, RTLD_NOW);
  ASSERT_NE(h, nullptr) << dlerror();
  auto get = reinterpret_cast<AnyCallback (*)(void**)>(dlsym(h, "fake_single_core_callback"));
  NullSink sink;
  std::atomic<std::uint8_t> primary{2};
  FrameIntake intake(sink, primary, nullptr, no_threads("libvx_fake_single_core.so"));
  ASSERT_TRUE(intake.AttachFrameCallbacks());
  void* ud = nullptr;
  auto cb = reinterpret_cast<VxVideoFrameCallback>(get(&ud));
  ASSERT_EQ(cb, &FrameIntake::OnVideoFrame);
  const std::uint8_t au[] = {1, 2, 3};
  cb(au, sizeof au, 1, 0, 5, ud);
  // The primary changes between two calls without a new attach: 5 stays in slot 2 and 6 lands in
  // slot 1. The null unit with timestamp 7 appears in neither.
  primary.store(1);
  cb(au, sizeof au, 1, 0, 6, ud);
  cb(nullptr, 3, 1, 0, 7, ud);
  EXPECT_EQ(intake.slot(2).QueuedTimestamps(), std::vector<std::uint64_t>{5});
  EXPECT_EQ(intake.slot(1).QueuedTimestamps(), std::vector<std::uint64_t>{6});
  intake.DetachFrameCallbacks();
  EXPECT_EQ(get(&ud), nullptr);
}

TEST(FrameIntake, NoCoreRegistersNothing) {
  NullSink sink;
  std::atomic<std::uint8_t> primary{0};
  // No library has this name, so both dlopen attempts fail and the handle stays null; detaching
  // then returns at once.
  FrameIntake intake(sink, primary, nullptr, no_threads("libvx_no_such_core.so"));
  EXPECT_FALSE(intake.AttachFrameCallbacks());
  EXPECT_FALSE(intake.core_bound());
  intake.DetachFrameCallbacks();  // nothing to do
}

TEST(FrameIntake, AudioFramesReachARunningOutputAndItStartsOnACable) {
  FakeCore core;
  using platform::audio::FakeDevice;
  // The speaker is listed first, so a start on the cable shows that the choice does not go by
  // position.
  auto speaker = std::make_shared<FakeDevice>(FakeDevice::Config{.id = "speaker",
                                                                 .name = "Speakers"});
  auto cable = std::make_shared<FakeDevice>(FakeDevice::Config{.id = "cable",
                                                               .name = "CABLE Input"});
  AudioOutput audio(std::make_shared<platform::audio::FakeEndpoints>(
      std::vector<std::shared_ptr<FakeDevice>>{speaker, cable}));
  NullSink sink;
  std::atomic<std::uint8_t> primary{0};
  FrameIntake intake(sink, primary, &audio, no_threads());
  ASSERT_TRUE(intake.AttachFrameCallbacks());
  EXPECT_TRUE(audio.is_running());
  EXPECT_TRUE(cable->wait_started(std::chrono::seconds(5)));

  void* ud = nullptr;
  VxAudioFrameCallback cb = core.audio(&ud);
  ASSERT_NE(cb, nullptr);
  const std::int16_t samples[480] = {};
  // The 480 samples are 960 bytes, which is what `len` counts. The first three calls fail the
  // codec, length and null checks in turn, so the queue is still empty before the valid one.
  cb(samples, sizeof samples, 1, 48000, 1, 0, ud);  // a video codec
  cb(samples, 1, 17, 48000, 1, 0, ud);              // less than one sample
  cb(nullptr, sizeof samples, 17, 48000, 1, 0, ud);
  EXPECT_EQ(audio.queued_samples(), 0u);
  cb(samples, sizeof samples, 17, 48000, 1, 0, ud);
  EXPECT_EQ(audio.queued_samples(), 480u);
  // Detaching before the output stops means the core cannot push a frame into it during the stop.
  intake.DetachFrameCallbacks();
  audio.Stop();
}

TEST(FrameIntake, SlotThreadsAreNamed) {
  NullSink sink;
  std::atomic<std::uint8_t> primary{0};
  FrameIntake intake(sink, primary, nullptr, fake_core());
  std::set<std::string> names;
  // A thread names itself after it has started, so the names may appear late: poll up to 200 times
  // with 5 ms between, about a second.
  for (int attempt = 0; attempt < 200 && names.size() < 4; ++attempt) {
    names.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      if (comm.rfind("vx-slot-", 0) == 0) names.insert(comm);
    }
    if (names.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(names, (std::set<std::string>{"vx-slot-0", "vx-slot-1", "vx-slot-2", "vx-slot-3"}));
}

TEST(FrameIntake, AThreadThatCannotStartStopsTheStartedOnes) {
  NullSink sink;
  std::atomic<std::uint8_t> primary{0};
  int started = 0;
  FrameIntake::Settings settings{
      .core_module = "libvx_fake_core.so",
      .launch = [&](std::thread& t, std::function<void()> body) {
        // Slots 0 and 1 start and slot 2 is refused, so the constructor has two running threads to
        // stop before it throws.
        if (started == 2) return std::make_error_code(std::errc::resource_unavailable_try_again);
        ++started;
        t = std::thread(std::move(body));
        return std::error_code{};
      }};
  try {
    FrameIntake intake(sink, primary, nullptr, settings);
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_EQ(started, 2);  // and both were joined, or the process would have ended
}

// The core's workers call while the slots stop (ThreadSanitizer build).
TEST(FrameIntake, StoppingWhileFramesArrive) {
  FakeCore core;
  NullSink sink;
  std::atomic<std::uint8_t> primary{0};
  auto intake = std::make_unique<FrameIntake>(sink, primary, nullptr, fake_core());
  ASSERT_TRUE(intake->AttachFrameCallbacks());
  void* ud = nullptr;
  VxSlotVideoFrameCallback cb = core.slot(&ud);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (std::uint8_t s = 0; s < 4; ++s) {
    workers.emplace_back([&, s] {
      const std::uint8_t junk[64] = {0, 0, 0, 1, 0x65};
      // This calls the callback directly and not through the library's deliver function, so the
      // registration mutex does not cover it; the workers must therefore be joined before the
      // intake is reset. Every fifth unit is a key frame, so both the clearing and the appending
      // path of Enqueue run.
      for (std::uint64_t i = 0; !stop.load(); ++i) cb(s, junk, sizeof junk, 1, i % 5 == 0, i, ud);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Enqueue ignores units once the stop flag is set, so the workers may go on calling while the
  // slot threads are joined.
  intake->StopSlots();
  stop.store(true);
  for (auto& w : workers) w.join();
  intake.reset();
  EXPECT_EQ(core.slot(&ud), nullptr);
}

}  // namespace
}  // namespace vx_texture
