// The engine without a window, for tests and tools: the test's own thread is
// the platform thread (it pumps tasks with RunPending/RunUntil), and a
// separate raster thread pulls pixel buffers from textures marked available
// and keeps a copy of the latest one of each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/embedding/engine.h"
#include "platform/embedding/texture_registrar.h"

namespace platform::embedding {

// A copy of one drawn picture.
struct DrawnFrame {
  std::vector<std::uint8_t> rgba;
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint64_t count = 0;  // pictures drawn for this texture so far
};

class HeadlessTextureRegistrar : public TextureRegistrar {
 public:
  // `post` queues a task for the platform thread (the unregistration
  // notices).
  explicit HeadlessTextureRegistrar(std::function<void(std::function<void()>)> post);
  ~HeadlessTextureRegistrar() override;

  std::int64_t RegisterTexture(PixelBufferTexture* texture) override;
  bool MarkTextureFrameAvailable(std::int64_t texture_id) override;
  void UnregisterTexture(std::int64_t texture_id, std::function<void()> done) override;

  // The size the raster thread asks the callbacks for.
  void set_size_hint(std::size_t width, std::size_t height);

  // The latest picture of the texture drawn after `after_count` pictures,
  // waiting up to `timeout`; nullopt when none came.
  std::optional<DrawnFrame> WaitForFrame(std::int64_t texture_id, std::uint64_t after_count,
                                         std::chrono::milliseconds timeout);
  std::size_t registered_count() const;

  // Finishes pending unregistrations and ends the raster thread.
  void Stop();

 private:
  struct Entry {
    PixelBufferTexture* texture = nullptr;
    bool marked = false;
    DrawnFrame last;
  };
  void raster_loop();

  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable drawn_cv_;
  std::map<std::int64_t, Entry> entries_;
  std::deque<std::pair<std::int64_t, std::function<void()>>> unregister_;
  std::int64_t next_id_ = 1;
  std::size_t hint_width_ = 0, hint_height_ = 0;
  bool stop_ = false;
  std::thread raster_;
};

class HeadlessEngine {
 public:
  explicit HeadlessEngine(bool with_textures = true);
  HeadlessEngine(const HeadlessEngine&) = delete;
  HeadlessEngine& operator=(const HeadlessEngine&) = delete;
  // Shuts the engine down (drain, handlers cleared, plug-ins destroyed),
  // stops the raster thread and runs the unregistration notices.
  ~HeadlessEngine();

  Engine& engine() { return *engine_; }
  BinaryMessenger* messenger() { return engine_->messenger(); }
  // Null when made without textures.
  HeadlessTextureRegistrar* textures() { return textures_.get(); }

  // Runs the queued tasks once.
  std::size_t RunPending() { return engine_->RunPendingTasks(); }
  // Runs tasks as they come until `done` holds or `timeout` passes.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
  std::unique_ptr<HeadlessTextureRegistrar> textures_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace platform::embedding
