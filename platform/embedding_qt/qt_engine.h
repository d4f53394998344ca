// The engine in a Qt window: platform tasks run on the GUI thread's event
// loop, and textures are drawn by TextureView widgets in their paint events
// (the GUI thread stands in for the raster thread). The first paint of any
// view runs the one-shot next-frame callback, so a window can stay hidden
// until there is something to show.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/embedding/engine.h"
#include "platform/embedding/texture_registrar.h"

namespace platform::embedding {

class TextureView;

class QtTextureRegistrar : public TextureRegistrar {
 public:
  // `post` queues a task for the platform thread.
  explicit QtTextureRegistrar(std::function<void(std::function<void()>)> post);
  ~QtTextureRegistrar() override;

  std::int64_t RegisterTexture(PixelBufferTexture* texture) override;
  bool MarkTextureFrameAvailable(std::int64_t texture_id) override;
  void UnregisterTexture(std::int64_t texture_id, std::function<void()> done) override;

  // GUI thread: the texture, or null once unregistered.
  PixelBufferTexture* texture(std::int64_t id) const;
  void attach(TextureView* view);
  void detach(TextureView* view);

 private:
  std::function<void(std::function<void()>)> post_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, PixelBufferTexture*> textures_;
  std::set<TextureView*> views_;
  std::int64_t next_id_ = 1;
};

// Shows one texture, scaled into the largest 16:9 box that fits.
class TextureView : public QWidget {
 public:
  TextureView(QtTextureRegistrar* registrar, QWidget* parent = nullptr);
  ~TextureView() override;
  void setTextureId(std::int64_t id);
  std::int64_t textureId() const { return id_; }
  // Called once, after the first paint that drew a picture.
  void setFirstFrameCallback(std::function<void()> callback) { first_frame_ = std::move(callback); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QtTextureRegistrar* registrar_;
  std::int64_t id_ = -1;
  std::function<void()> first_frame_;
};

class QtEngine {
 public:
  QtEngine();
  QtEngine(const QtEngine&) = delete;
  QtEngine& operator=(const QtEngine&) = delete;
  // Drains queued calls, clears the handlers, destroys the plug-ins, then
  // runs what their destruction queued.
  ~QtEngine();

  Engine& engine() { return *engine_; }
  BinaryMessenger* messenger() { return engine_->messenger(); }
  QtTextureRegistrar* textures() { return textures_.get(); }

 private:
  std::unique_ptr<QtTextureRegistrar> textures_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace platform::embedding
