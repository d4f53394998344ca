// The studio window's root: title, the dark theme, the chosen language (or
// the system's) and the one page, the studio screen. It keeps no state;
// the controller and the texture registrar are the caller's.
#pragma once

#include <QLocale>
#include <QWidget>
#include <optional>

#include "app/controller/desktop_studio_controller.h"
#include "app/screen/studio_screen.h"

namespace app::screen {

class VantorelixDesktopApp : public QWidget {
  Q_OBJECT

 public:
  // `systemLocale` is resolved to a supported language once, here.
  VantorelixDesktopApp(controller::DesktopStudioController* controller,
                       platform::embedding::QtTextureRegistrar* textures, QWidget* parent = nullptr,
                       const QLocale& systemLocale = QLocale::system());
  DesktopStudioScreen* screen() const { return screen_; }

 private:
  void applyLocale(const std::optional<QString>& code);

  controller::DesktopStudioController* controller_;
  DesktopStudioScreen* screen_;
  QLocale system_;
  std::optional<std::optional<QString>> applied_;
};

}  // namespace app::screen
