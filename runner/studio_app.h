// The studio app's entry on the engine: one scope that holds the studio's
// services and controller for the app's lifetime, around the root view
// VantorelixDesktopApp. Nothing else starts here; the screen schedules the
// controller's bootstrap.
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/controller/desktop_studio_controller.h"
#include "app/screen/vantorelix_desktop_app.h"
#include "platform/embedding/binary_messenger.h"
#include "platform/embedding_qt/qt_engine.h"

namespace runner {

class StudioAppScope : public QWidget {
 public:
  // `messenger` and `textures` are the engine's, borrowed.
  StudioAppScope(platform::embedding::BinaryMessenger* messenger,
                 platform::embedding::QtTextureRegistrar* textures,
                 std::vector<std::string> arguments);
  StudioAppScope(const StudioAppScope&) = delete;
  StudioAppScope& operator=(const StudioAppScope&) = delete;
  // The root view first, then the controller, which switches the virtual
  // camera off and disposes the preview texture on its way.
  ~StudioAppScope() override;

  app::screen::VantorelixDesktopApp* app() const { return app_; }
  app::controller::DesktopStudioController* controller() const {
    return controller_.get();
  }
  // The app's arguments, as the engine gave them.
  const std::vector<std::string>& arguments() const { return arguments_; }

 private:
  std::vector<std::string> arguments_;
  std::unique_ptr<app::controller::DesktopStudioController> controller_;
  app::screen::VantorelixDesktopApp* app_;
};

// The entry point of the studio's project.
std::unique_ptr<QWidget> studio_entrypoint(
    platform::embedding::BinaryMessenger* messenger,
    platform::embedding::QtTextureRegistrar* textures,
    const std::vector<std::string>& arguments);

}  // namespace runner
