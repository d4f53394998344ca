#include "runner/desktop_runner.h"

#include <QObject>

#include "runner/single_instance.h"
#include "runner/studio_app.h"

namespace runner {

int run_desktop(QApplication& app, std::vector<std::string> arguments,
                RunnerOptions options) {
  app.setApplicationVersion(QString::fromLatin1(kApplicationVersion));
  SingleInstance instance(instance_folder());
  if (instance.claim() == SingleInstance::Role::Second) return 0;

  platform::embedding::QtProject project;
  project.entrypoint =
      options.entrypoint ? std::move(options.entrypoint) : studio_entrypoint;
  project.entrypoint_arguments = std::move(arguments);
  DesktopWindow window(std::move(project));
  QObject::connect(&instance, &SingleInstance::raiseRequested, &window,
                   [&window] { window.bringToFront(); });
  if (!window.createHostWindow(QString::fromLatin1(kWindowTitle),
                               QPoint(10, 10), QSize(1280, 720))) {
    qWarning("vantorelix_desktop: the main window could not be made");
    return 1;
  }
  window.setQuitWhenClosed(true);
  if (options.window_created) options.window_created(window);
  app.exec();
  window.destroyHostWindow();
  return 0;
}

}  // namespace runner
