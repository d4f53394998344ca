/*
 * Shows plug-in textures in Qt widgets and runs the engine's tasks on the GUI thread. Marking a
 * registered texture queues a repaint of the views with its id, and the paint looks the texture up
 * and pulls its pixels. The mutex guards the texture and view tables and is released before the
 * pixel callback runs. QtEngine owns both the engine and the registrar, which depend on each
 * other, so their order of creation and destruction matters.
 */
#include "platform/embedding_qt/qt_engine.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPainter>
#include <QRegion>

namespace platform::embedding {

QtTextureRegistrar::QtTextureRegistrar(std::function<void(std::function<void()>)> post)
    : post_(std::move(post)) {}

QtTextureRegistrar::~QtTextureRegistrar() = default;

std::int64_t QtTextureRegistrar::RegisterTexture(PixelBufferTexture* texture) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  textures_[id] = texture;
  return id;
}

bool QtTextureRegistrar::MarkTextureFrameAvailable(std::int64_t texture_id) {
  std::lock_guard lock(mutex_);
  if (textures_.count(texture_id) == 0) return false;
  // The queued call has the view as its context, so Qt drops it if the view is destroyed first.
  for (TextureView* v : views_) {
    if (v->textureId() != texture_id) continue;
    // Only a repaint is asked for; the paint pulls the pixels.
    QMetaObject::invokeMethod(v, [v] { v->update(); }, Qt::QueuedConnection);
  }
  return true;
}

void QtTextureRegistrar::UnregisterTexture(std::int64_t texture_id, std::function<void()> done) {
  {
    // Paints run on this (the GUI) thread, so none is using the texture now.
    std::lock_guard lock(mutex_);
    textures_.erase(texture_id);
  }
  if (done) post_(std::move(done));
}

PixelBufferTexture* QtTextureRegistrar::texture(std::int64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = textures_.find(id);
  return it == textures_.end() ? nullptr : it->second;
}

void QtTextureRegistrar::attach(TextureView* view) {
  std::lock_guard lock(mutex_);
  views_.insert(view);
}

void QtTextureRegistrar::detach(TextureView* view) {
  std::lock_guard lock(mutex_);
  views_.erase(view);
}

TextureView::TextureView(QtTextureRegistrar* registrar, QWidget* parent)
    : QWidget(parent), registrar_(registrar) {
  // Qt then does not clear the background, so each paint must cover the whole widget itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (registrar_) registrar_->attach(this);
}

TextureView::~TextureView() {
  if (registrar_) registrar_->detach(this);
}

void TextureView::setTextureId(std::int64_t id) {
  id_ = id;
  update();
}

void TextureView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PixelBufferTexture* t = registrar_ ? registrar_->texture(id_) : nullptr;
  const PixelBuffer* pb = t ? t->CopyPixelBuffer(static_cast<std::size_t>(width()),
                                                 static_cast<std::size_t>(height()))
                            : nullptr;
  if (pb == nullptr || pb->buffer == nullptr || pb->width == 0 || pb->height == 0) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  // The image borrows the bytes only for this paint.
  const QImage image(pb->buffer, static_cast<int>(pb->width), static_cast<int>(pb->height),
                     static_cast<qsizetype>(pb->width * 4), QImage::Format_RGBA8888);
  // Fits a 16:9 box whatever the buffer's own shape. A 1600 x 800 widget first gives 1600 x 900,
  // too tall, so the box becomes 1422 x 800 and starts at x = 89.
  QSize box(width(), width() * 9 / 16);
  if (box.height() > height()) box = QSize(height() * 16 / 9, height());
  const QRect target((width() - box.width()) / 2, (height() - box.height()) / 2, box.width(),
                     box.height());
  // Black only around the picture: the picture covers the rest.
  for (const QRect& band : QRegion(rect()).subtracted(QRegion(target))) p.fillRect(band, Qt::black);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, image);
  if (first_frame_) {
    // Moved out and cleared so that it runs once, and queued so that it runs after this paint has
    // returned.
    auto once = std::move(first_frame_);
    first_frame_ = nullptr;
    QMetaObject::invokeMethod(this, [once] { once(); }, Qt::QueuedConnection);
  }
}

QtEngine::QtEngine() {
  // The queued turn belongs to the application object and can outlive this engine; the weak
  // pointer tells it not to touch engine_ then.
  std::weak_ptr<bool> alive = alive_;
  auto post = [this](std::function<void()> task) { engine_->PostTask(std::move(task)); };
  textures_ = std::make_unique<QtTextureRegistrar>(post);
  engine_ = std::make_unique<Engine>(
      [this, alive] {
        // Run the queue on the GUI thread's next turn.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive] {
              if (!alive.expired()) engine_->RunPendingTasks();
            },
            Qt::QueuedConnection);
      },
      textures_.get());
}

QtEngine::~QtEngine() {
  // Tasks still pending after shutdown, such as unregistration callbacks, get their run while both
  // objects exist. Dropping alive_ turns later queued calls into no-ops, and the engine goes
  // before the registrar it was given a pointer to.
  engine_->Shutdown();
  engine_->RunPendingTasks();
  alive_.reset();
  engine_.reset();
  textures_.reset();
}

}  // namespace platform::embedding
