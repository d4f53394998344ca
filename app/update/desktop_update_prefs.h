// Whether the studio checks for updates at start-up: one JSON file
// {"autoCheck":bool} in the per-user data folder. Any problem reads as "yes".
#pragma once

#include <filesystem>
#include <optional>

namespace app::update {

class DesktopUpdatePrefs {
 public:
  virtual ~DesktopUpdatePrefs() = default;
  virtual bool loadAutoCheck() = 0;
  // Failures are swallowed.
  virtual void saveAutoCheck(bool enabled) = 0;
};

class FileDesktopUpdatePrefs : public DesktopUpdatePrefs {
 public:
  // The file: <per-user data folder>/update_prefs.json; nullopt = no file.
  static std::optional<std::filesystem::path> filePath();

  bool loadAutoCheck() override;
  void saveAutoCheck(bool enabled) override;
};

}  // namespace app::update
