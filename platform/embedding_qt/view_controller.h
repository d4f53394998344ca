// The view controller a window host asks for: it creates and runs the Qt
// engine, starts the app of its project on it (the app's entry builds the
// root view with the engine's messenger and texture registrar) and hands
// the host the engine and the view. GUI thread only.
//
// The next-frame callback runs once, on the GUI thread's next turn after a
// paint of the root view; ForceRedraw paints the view even while its window
// is hidden, so a host can keep its window hidden until there is a frame.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/embedding/plugin_registrar.h"
#include "platform/embedding_qt/qt_engine.h"

namespace platform::embedding {

struct QtProject {
  // Builds the app's root view; null when the app cannot start. Runs once,
  // inside the controller's construction.
  using Entrypoint = std::function<std::unique_ptr<QWidget>(
      BinaryMessenger* messenger, QtTextureRegistrar* textures,
      const std::vector<std::string>& arguments)>;
  Entrypoint entrypoint;
  // The app's arguments (UTF-8), in order.
  std::vector<std::string> entrypoint_arguments;
};

class QtViewController : private QObject {
 public:
  // Runs the engine and the app; the view starts at `width` x `height`
  // logical pixels. Without an entry, or when it builds nothing, view() is
  // null.
  QtViewController(int width, int height, QtProject project);
  QtViewController(const QtViewController&) = delete;
  QtViewController& operator=(const QtViewController&) = delete;
  // The app first (its root view and what it owns go; what they send on
  // the way out is queued), then the engine's teardown: queued calls
  // drained, handlers cleared, plug-ins destroyed.
  ~QtViewController() override;

  QtEngine* engine() { return engine_.get(); }
  // The root view; null when the app did not start. The controller owns it
  // even when the host reparents it.
  QWidget* view() { return view_; }
  const QtProject& project() const { return project_; }

  // The registrar of plug-in `name`, made on first use.
  VxPluginRegistrarRef GetRegistrarForPlugin(const std::string& name);

  // Runs `callback` once, after the view's next paint; replaces one that
  // has not run yet.
  void SetNextFrameCallback(std::function<void()> callback);
  // Paints the view now, into an off-screen image when it is not on the
  // screen.
  void ForceRedraw();

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;

  QtProject project_;
  std::unique_ptr<QtEngine> engine_;
  QPointer<QWidget> view_;
  std::function<void()> next_frame_;
};

}  // namespace platform::embedding
