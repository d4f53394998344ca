// How a verified download is handed to the user: an installer is started,
// a portable archive is shown in the file manager. Both take the path as a
// single argument; no shell is involved.
#pragma once

#include <QString>

#include "core/common/expected.h"

namespace app::update {

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the program with no arguments. Returns the error's text.
  virtual core::Expected<void, QString> startProgram(const QString& path) = 0;
  // Opens the file manager on the file (or its folder).
  virtual core::Expected<void, QString> showInFileManager(const QString& path) = 0;
};

// The desktop's own: the program started detached; the file shown through
// the file manager's D-Bus interface, else its folder opened by xdg-open.
class SystemLauncher : public Launcher {
 public:
  core::Expected<void, QString> startProgram(const QString& path) override;
  core::Expected<void, QString> showInFileManager(const QString& path) override;
};

}  // namespace app::update
