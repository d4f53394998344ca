// One release offered by the maker's manifest.
#pragma once

#include <QString>

namespace app::update {

struct DesktopUpdateInfo {
  QString version;      // the manifest's version, trimmed
  QString downloadUrl;  // the package URL after resolution
  QString sha256;       // 64 lower-case hexadecimal digits
  double sizeMb = 0;    // for display only
  bool isInstaller = false;  // the URL's path ends in ".exe"; else a portable ZIP
};

}  // namespace app::update
