/*
 * Runs the engine with a condition variable in place of a window's event loop, and plays the
 * raster thread for its textures. Marking a texture or asking for its removal only records the
 * request under the registrar's mutex and wakes the raster thread, which does the drawing and the
 * removal and signals waiters after a new picture. Removal notices travel back through the
 * engine's task queue, so they run when the platform thread pumps it.
 */
#include "platform/embedding/headless_engine.h"

#include <cstring>

#include "core/common/thread_name.h"

namespace platform::embedding {

HeadlessTextureRegistrar::HeadlessTextureRegistrar(std::function<void(std::function<void()>)> post)
    : post_(std::move(post)), raster_([this] { raster_loop(); }) {}

HeadlessTextureRegistrar::~HeadlessTextureRegistrar() { Stop(); }

std::int64_t HeadlessTextureRegistrar::RegisterTexture(PixelBufferTexture* texture) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  entries_[id].texture = texture;
  return id;
}

bool HeadlessTextureRegistrar::MarkTextureFrameAvailable(std::int64_t texture_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(texture_id);
  if (it == entries_.end()) return false;
  // Marks are a flag, not a count: three marks before the raster thread gets here make one draw.
  it->second.marked = true;
  work_cv_.notify_all();
  return true;
}

void HeadlessTextureRegistrar::UnregisterTexture(std::int64_t texture_id,
                                                 std::function<void()> done) {
  std::lock_guard lock(mutex_);
  // The entry stays until the raster thread erases it between draws, so the texture must stay
  // valid until `done` runs. A draw already marked may still happen first.
  unregister_.emplace_back(texture_id, std::move(done));
  work_cv_.notify_all();
}

void HeadlessTextureRegistrar::set_size_hint(std::size_t width, std::size_t height) {
  std::lock_guard lock(mutex_);
  hint_width_ = width;
  hint_height_ = height;
}

std::optional<DrawnFrame> HeadlessTextureRegistrar::WaitForFrame(std::int64_t texture_id,
                                                                 std::uint64_t after_count,
                                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<DrawnFrame> out;
  drawn_cv_.wait_for(lock, timeout, [&] {
    auto it = entries_.find(texture_id);
    // With `after_count` 3, a last count of 3 keeps waiting, while 5 returns at once and picture 4
    // is skipped. A fresh entry counts 0, so passing 0 waits for the first picture.
    if (it == entries_.end() || it->second.last.count <= after_count) return false;
    out = it->second.last;
    return true;
  });
  return out;
}

std::size_t HeadlessTextureRegistrar::registered_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void HeadlessTextureRegistrar::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_ && !raster_.joinable()) return;
    stop_ = true;
    work_cv_.notify_all();
  }
  // Joined without the mutex, because the raster thread needs it to finish its last pass.
  if (raster_.joinable()) raster_.join();
}

void HeadlessTextureRegistrar::raster_loop() {
  core::set_thread_name("vx-raster");
  std::unique_lock lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [&] {
      if (stop_ || !unregister_.empty()) return true;
      for (auto& [id, e] : entries_) {
        if (e.marked) return true;
      }
      return false;
    });
    // Draw every marked texture; the callback runs without our lock, as the
    // engine's raster thread would call it.
    for (auto& [id, e] : entries_) {
      if (!e.marked) continue;
      // Cleared before drawing, so a mark that arrives during the callback leads to another draw
      // instead of being lost.
      e.marked = false;
      auto* texture = e.texture;
      const auto w = hint_width_, h = hint_height_;
      const auto key = id;
      lock.unlock();
      const PixelBuffer* pb = texture->CopyPixelBuffer(w, h);
      DrawnFrame copy;
      if (pb != nullptr && pb->buffer != nullptr) {
        copy.width = pb->width;
        copy.height = pb->height;
        // Four bytes per pixel, rows without padding: 8 by 4 takes 128 bytes. The pixels are read
        // after the callback has returned, so the provider must leave them unchanged until then.
        copy.rgba.assign(pb->buffer, pb->buffer + pb->width * pb->height * 4);
      }
      lock.lock();
      auto it = entries_.find(key);
      if (it != entries_.end() && pb != nullptr) {
        copy.count = it->second.last.count + 1;
        it->second.last = std::move(copy);
        drawn_cv_.notify_all();
      }
      // The map may have changed while unlocked only by registration (the
      // raster thread itself does every removal), so iterating on is safe.
    }
    while (!unregister_.empty()) {
      auto [id, done] = std::move(unregister_.front());
      unregister_.pop_front();
      entries_.erase(id);
      // Posted with the mutex held, so the post function must not call back into this registrar.
      if (done) post_(std::move(done));
    }
    if (stop_) return;
  }
}

HeadlessEngine::HeadlessEngine(bool with_textures) {
  // Reads `engine_` only when called. The registrar has to exist first because the engine takes
  // its pointer, and nothing posts before an unregistration.
  auto post = [this](std::function<void()> task) { engine_->PostTask(std::move(task)); };
  if (with_textures) textures_ = std::make_unique<HeadlessTextureRegistrar>(post);
  engine_ = std::make_unique<Engine>(
      [this] {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
        wake_cv_.notify_all();
      },
      textures_.get());
}

HeadlessEngine::~HeadlessEngine() {
  engine_->Shutdown();
  // Destroying the plug-ins may have queued unregistrations; stopping now completes them and posts
  // their notices, which the next line runs. The engine goes before the registrar it borrows.
  if (textures_) textures_->Stop();
  engine_->RunPendingTasks();
  engine_.reset();
  textures_.reset();
}

bool HeadlessEngine::RunUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    engine_->RunPendingTasks();
    if (done()) return true;
    std::unique_lock lock(wake_mutex_);
    // A wake-up that came between the pump and this wait is still recorded in `woken_`, so it is
    // not missed; the flag is cleared before pumping again.
    if (!wake_cv_.wait_until(lock, deadline, [&] { return woken_; })) {
      lock.unlock();
      engine_->RunPendingTasks();
      return done();
    }
    woken_ = false;
  }
}

}  // namespace platform::embedding
