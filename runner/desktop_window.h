// The studio's main window: hidden until the app has drawn its first frame,
// with the view controller's root view filling it. Closing it disposes the
// view controller (the app, then the engine's teardown and the plug-in) and,
// when asked, quits the application's loop. GUI thread.
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>
#include <memory>

#include "platform/embedding_qt/view_controller.h"

namespace runner {

// The plug-in's name at the engine and its registration export, imported
// from libvx_texture_plugin.so.
inline constexpr char kTexturePluginName[] = "VxTexturePluginCApi";

class DesktopWindow : public QWidget {
 public:
  explicit DesktopWindow(platform::embedding::QtProject project);
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;
  ~DesktopWindow() override;

  // Makes the window (hidden) at `origin` with `size`, both in logical
  // pixels, runs the app in it and registers the plug-in; the window shows
  // itself after the first frame. False, with nothing shown, when the app
  // has no engine or view. A window made before is destroyed first.
  bool createHostWindow(const QString& title, QPoint origin, QSize size);
  void destroyHostWindow();
  void setQuitWhenClosed(bool quit) { quit_when_closed_ = quit; }

  // A later start asked for the window: restored (to maximised when it was
  // maximised before it was minimised), raised and activated.
  // Before its first frame the window shows itself anyway.
  void bringToFront();

  platform::embedding::QtViewController* viewController() const {
    return controller_.get();
  }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  platform::embedding::QtProject project_;
  std::unique_ptr<platform::embedding::QtViewController> controller_;
  bool quit_when_closed_ = false;
};

}  // namespace runner
