/*
 * Builds the product's data folders from environment variables, taking the first usable base in a
 * fixed order. Nothing is created or checked on disk.
 */
#include "core/common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace core {
namespace {

constexpr const char* kProductFolder = "Vantorelix";

// An empty variable counts as unset, so the search moves on instead of building a path relative to
// the current folder.
std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> local_data_dir() {
  if (auto v = non_empty_env("LOCALAPPDATA"))
    return std::filesystem::path(*v) / kProductFolder;
  if (auto v = non_empty_env("XDG_DATA_HOME"))
    return std::filesystem::path(*v) / kProductFolder;
  std::optional<std::string> home = non_empty_env("HOME");
  if (!home) {
    // The user database is asked only when HOME gives nothing. The folder name is copied into a
    // string because getpwuid() returns storage that later calls may overwrite.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
      home = pw->pw_dir;
  }
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "share" / kProductFolder;
}

std::optional<std::filesystem::path> program_data_dir() {
  if (auto v = non_empty_env("ProgramData"))
    return std::filesystem::path(*v) / kProductFolder;
  return std::nullopt;
}

}  // namespace core
