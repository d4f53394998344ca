#include "platform/embedding_qt/view_controller.h"

#include <QEvent>
#include <QMetaObject>
#include <QPixmap>

namespace platform::embedding {

QtViewController::QtViewController(int width, int height, QtProject project)
    : project_(std::move(project)), engine_(std::make_unique<QtEngine>()) {
  if (!project_.entrypoint) return;
  std::unique_ptr<QWidget> root = project_.entrypoint(
      engine_->messenger(), engine_->textures(), project_.entrypoint_arguments);
  if (!root) return;
  view_ = root.release();
  view_->resize(width, height);
  view_->installEventFilter(this);
}

QtViewController::~QtViewController() {
  next_frame_ = nullptr;
  // The app goes while the engine can still take what it sends.
  delete view_.data();
  engine_.reset();
}

VxPluginRegistrarRef QtViewController::GetRegistrarForPlugin(
    const std::string& name) {
  return engine_->engine().GetRegistrarForPlugin(name);
}

void QtViewController::SetNextFrameCallback(std::function<void()> callback) {
  next_frame_ = std::move(callback);
}

void QtViewController::ForceRedraw() {
  if (!view_) return;
  if (view_->isVisible()) {
    view_->repaint();
    return;
  }
  // A hidden view is painted off the screen, as an engine renders its
  // first frame before the window shows it.
  (void)view_->grab();
}

bool QtViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_.data() && event->type() == QEvent::Paint &&
      next_frame_) {
    auto once = std::move(next_frame_);
    next_frame_ = nullptr;
    // After this paint has finished.
    QMetaObject::invokeMethod(
        this, [once] { once(); }, Qt::QueuedConnection);
  }
  return false;
}

}  // namespace platform::embedding
