/*
 * Builds the studio's widget tree for the engine: the entry function returns a scope widget that
 * owns the controller with its four services and parents the root view, which is given that
 * controller and the engine's textures.
 */
#include "runner/studio_app.h"

#include <QVBoxLayout>

#include "app/client/desktop_core_client.h"
#include "app/texture/vx_texture.h"
#include "app/update/desktop_update_prefs.h"
#include "app/update/desktop_update_service.h"

namespace runner {

StudioAppScope::StudioAppScope(
    platform::embedding::BinaryMessenger* messenger,
    platform::embedding::QtTextureRegistrar* textures,
    std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {
  controller_ = std::make_unique<app::controller::DesktopStudioController>(
      app::controller::StudioServices{
          std::make_shared<app::client::NuvicDesktopCoreClient>(),
          std::make_shared<app::texture::MethodChannelVxTexture>(messenger),
          std::make_shared<app::update::HttpDesktopUpdateService>(),
          std::make_shared<app::update::FileDesktopUpdatePrefs>()});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  app_ =
      new app::screen::VantorelixDesktopApp(controller_.get(), textures, this);
  layout->addWidget(app_);
}

// app_ is also a Qt child, which ~QWidget would delete only after the members, controller_ among
// them, were destroyed. Deleting it here comes early enough and takes it out of the child list, so
// it is not deleted twice.
StudioAppScope::~StudioAppScope() {
  // The screen reads the controller until it is gone.
  delete app_;
  controller_.reset();
}

std::unique_ptr<QWidget> studio_entrypoint(
    platform::embedding::BinaryMessenger* messenger,
    platform::embedding::QtTextureRegistrar* textures,
    const std::vector<std::string>& arguments) {
  return std::make_unique<StudioAppScope>(messenger, textures, arguments);
}

}  // namespace runner
