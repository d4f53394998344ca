/*
 * Tests the windowless engine from the outside: registrar lookup, the order of shut-down, drawing
 * on the raster thread and removal notices. The test thread acts as the platform thread, so
 * handlers and notices run when it pumps, shuts down or destroys the engine. Helpers that the
 * engine calls into are declared before it and so outlive it.
 */
#include "platform/embedding/headless_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/embedding/method_channel.h"

namespace platform::embedding {
namespace {

using namespace std::chrono_literals;

// A plug-in that records what reaches it and whether it still exists.
struct Journal {
  std::vector<std::string> events;
};

class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(PluginRegistrar* registrar, Journal* journal)
      : channel_(registrar->messenger(), "test/channel"), journal_(journal) {
    // The handler captures this plug-in but is stored by the messenger, which keeps it after
    // `channel_` is gone. Shutdown therefore has to clear the handlers before it destroys the
    // plug-in.
    channel_.SetMethodCallHandler([this](const MethodCall& call, std::unique_ptr<MethodResult> r) {
      journal_->events.push_back(call.method);
      r->Success();
    });
  }
  ~RecordingPlugin() override { journal_->events.push_back("destroyed"); }

 private:
  MethodChannel channel_;
  Journal* journal_;
};

TEST(HeadlessEngine, RegistrarsByNameAndTheirHandles) {
  HeadlessEngine engine;
  auto a = engine.engine().GetRegistrarForPlugin("VxTexturePluginCApi");
  // The same name gives the same handle, and another name gets its own.
  EXPECT_EQ(engine.engine().GetRegistrarForPlugin("VxTexturePluginCApi"), a);
  EXPECT_NE(engine.engine().GetRegistrarForPlugin("Other"), a);
  auto* registrar = PluginRegistrarManager::GetInstance()->GetRegistrar(a);
  ASSERT_NE(registrar, nullptr);
  EXPECT_EQ(registrar->messenger(), engine.messenger());
  EXPECT_EQ(registrar->texture_registrar(), engine.textures());
  // The address of an unrelated int stands for a foreign handle, which the lookup has to answer
  // with null.
  int not_a_registrar = 0;
  EXPECT_EQ(PluginRegistrarManager::GetInstance()->GetRegistrar(
                reinterpret_cast<VxPluginRegistrarRef>(&not_a_registrar)),
            nullptr);

  HeadlessEngine without_textures(false);
  auto* bare = PluginRegistrarManager::GetInstance()->GetRegistrar(
      without_textures.engine().GetRegistrarForPlugin("VxTexturePluginCApi"));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->texture_registrar(), nullptr);
}

// Both calls are still queued when Shutdown starts, so their names must be in the journal ahead of
// "destroyed". Clearing the handlers before draining would lose them.
TEST(HeadlessEngine, ShutdownDrainsQueuedCallsThenClearsHandlersThenDestroysPlugins) {
  Journal journal;
  std::optional<std::string> late_reply;
  {
    HeadlessEngine engine;
    auto* registrar = PluginRegistrarManager::GetInstance()->GetRegistrar(
        engine.engine().GetRegistrarForPlugin("VxTexturePluginCApi"));
    registrar->AddPlugin(std::make_unique<RecordingPlugin>(registrar, &journal));
    MethodChannel app_side(engine.messenger(), "test/channel");
    // Sent but never pumped: the app's unawaited disposal calls.
    app_side.InvokeMethod("setVirtualCameraEnabled", EncodableValue(EncodableMap{}));
    app_side.InvokeMethod("disposePreviewTexture", EncodableValue(EncodableMap{}));
    engine.engine().Shutdown();
    EXPECT_EQ(journal.events,
              (std::vector<std::string>{"setVirtualCameraEnabled", "disposePreviewTexture",
                                        "destroyed"}));
    // After shut-down nobody answers; the caller still hears so.
    app_side.InvokeMethod("getBackendName", {},
                          std::make_unique<MethodResultFunctions>(
                              [&](const EncodableValue&) { late_reply = "success"; }, nullptr,
                              [&] { late_reply = "not-implemented"; }));
    // One pump is enough: with no handler found, the queued send calls the reply directly instead
    // of posting another task.
    engine.RunPending();
  }
  EXPECT_EQ(late_reply, "not-implemented");
  // Had the late call reached the plug-in, "getBackendName" would be the last event.
  EXPECT_EQ(journal.events.back(), "destroyed");
}

// A texture whose pixels are written by one thread while the raster thread
// reads them: every drawn picture is whole (all bytes one value).
class CountingTexture {
 public:
  explicit CountingTexture(std::size_t w, std::size_t h)
      : pixels_(w * h * 4), texture_([this](std::size_t, std::size_t) { return provide(); }) {
    buffer_ = {pixels_.data(), w, h};
  }
  void fill(std::uint8_t v) {
    std::lock_guard lock(mutex_);
    std::fill(pixels_.begin(), pixels_.end(), v);
  }
  PixelBufferTexture* texture() { return &texture_; }
  std::atomic<int> calls{0};

 private:
  // Copies the pixels under the lock, because the raster thread reads the returned buffer after
  // the lock is released. Returning `pixels_` itself would let fill() change a picture halfway
  // through the copy. The snapshot is rewritten only by the next call, which comes from the same
  // raster thread.
  const PixelBuffer* provide() {
    ++calls;
    std::lock_guard lock(mutex_);
    snapshot_ = pixels_;
    shown_ = {snapshot_.data(), buffer_.width, buffer_.height};
    return &shown_;
  }
  std::mutex mutex_;
  std::vector<std::uint8_t> pixels_, snapshot_;
  PixelBuffer buffer_, shown_;
  PixelBufferTexture texture_;
};

// Draws while another thread keeps writing, then checks that the callback is not called again once
// the removal notice has run.
TEST(HeadlessEngine, TheRasterThreadDrawsMarkedTexturesAndStopsAtUnregistration) {
  HeadlessEngine engine;
  auto* textures = engine.textures();
  CountingTexture tex(8, 4);
  const auto id = textures->RegisterTexture(tex.texture());
  EXPECT_GE(id, 0);
  EXPECT_FALSE(textures->MarkTextureFrameAvailable(id + 100));

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // The fill value wraps from 255 to 0, so the writer can run for as long as needed.
    for (std::uint8_t v = 0; writing; ++v) {
      tex.fill(v);
      textures->MarkTextureFrameAvailable(id);
    }
  });
  std::uint64_t seen = 0;
  for (int i = 0; i < 20; ++i) {
    auto frame = textures->WaitForFrame(id, seen, 5s);
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->width, 8u);
    ASSERT_EQ(frame->rgba.size(), 8u * 4 * 4);
    for (auto b : frame->rgba) ASSERT_EQ(b, frame->rgba[0]);
    // Passing the last count back in makes each round wait for a newer picture; counts may jump
    // when the raster thread is faster than this loop.
    seen = frame->count;
  }
  // A plain bool will do, as the notice runs on this thread inside RunUntil.
  bool done = false;
  textures->UnregisterTexture(id, [&] { done = true; });
  ASSERT_TRUE(engine.RunUntil([&] { return done; }, 5s));
  // Read while the writer is still marking. The entry is gone by now, so those marks find nothing,
  // and the count must be the same after the writer has ended.
  const int calls_at_unregistration = tex.calls;
  writing = false;
  writer.join();
  EXPECT_EQ(tex.calls, calls_at_unregistration);
  EXPECT_EQ(textures->registered_count(), 0u);
}

// Nothing pumps the engine here, so the notice can run only in its destructor, which stops the
// raster thread and then runs the tasks that this posted.
TEST(HeadlessEngine, DestructionRunsTheNoticesOfUnregistrationsLeftPending) {
  bool done = false;
  CountingTexture tex(2, 2);
  {
    HeadlessEngine engine;
    const auto id = engine.textures()->RegisterTexture(tex.texture());
    engine.textures()->UnregisterTexture(id, [&] { done = true; });
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace platform::embedding
