// File-backed registry hives: a machine hive and a user hive, each a folder
// in which every key is a folder and its values one file, replaced whole.
//   machine hive: $VX_REGISTRY_MACHINE_DIR, else the build's fixed folder
//                 (VX_MACHINE_HIVE_DIR, /etc/vantorelix/registry by default;
//                 folders 0755, files 0644: written by root, read by all)
//   user hive:    $VX_REGISTRY_USER_DIR, else <per-user data>/registry
//                 (folders 0700, files 0600)
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/expected.h"

namespace platform::registry {

inline constexpr const char* MACHINE_HIVE_ENV = "VX_REGISTRY_MACHINE_DIR";
inline constexpr const char* USER_HIVE_ENV = "VX_REGISTRY_USER_DIR";
// The build's fixed machine hive: the one the root set-up writes.
extern const char* const DEFAULT_MACHINE_HIVE_DIR;
// The file in each key's folder that holds its values.
inline constexpr const char* VALUES_FILE_NAME = ".values";

struct RegistryError {
  enum class Kind {
    NoHiveFolder,    // no folder for the hive could be found
    InvalidKeyPath,  // empty, or a component that is empty, "." or "..",
                     // holds '/' or NUL, or is the values file's name
    KeyNotFound,     // the key does not exist
    Io,              // sys_errno: creating, writing or reading failed
    Malformed,       // the values file is not one this layer wrote
    Untrusted,       // a folder or file on the way is a symlink, owned by
                     // another user than root or the reader, or writable by
                     // group or others
  };
  Kind kind;
  int sys_errno = 0;

  bool operator==(const RegistryError&) const = default;
};
std::string to_text(const RegistryError& e);
// The system error code a caller reports for `e` (see platform/com).
long win32_error(const RegistryError& e);

// A key's values by name; "" is the key's default value. All are strings.
using KeyValues = std::map<std::string, std::string>;

// For a reader that loads the file a trusted key names: returns the first
// of the absolute path `file`'s folders, from "/" down, or the file itself,
// that the hive's check refuses (a symlink, not a folder or regular file,
// owned by another user than root or the effective user, or writable by
// group or others); nullopt when none is. Any one of them being refused
// would let another user change what the path leads to. A folder on the
// way that others may write to passes only with the sticky bit (as /tmp),
// where nobody can rename or remove the next entry, itself checked.
std::optional<std::filesystem::path> first_untrusted_on_path(
    const std::filesystem::path& file);

// One hive. Stateless apart from its folder and modes; safe to use from any
// thread; every call does file I/O. Key paths use '\' between components,
// compared exactly (case matters).
class RegistryHive {
 public:
  RegistryHive(std::optional<std::filesystem::path> root, mode_t dir_mode,
               mode_t file_mode);

  // The hives in their default folders or the folders the variables name.
  static RegistryHive machine();
  static RegistryHive user();

  // Creates the key and its missing ancestors and makes `values` its values,
  // replacing the old ones in one atomic file replacement: on failure the
  // key keeps its previous values.
  [[nodiscard]] core::Expected<void, RegistryError> write_key(
      std::string_view key_path, const KeyValues& values) const;

  // Returns the key's values (empty for a key without values).
  [[nodiscard]] core::Expected<KeyValues, RegistryError> read_key(
      std::string_view key_path) const;

  // As read_key, but every folder from the hive's root down to the key and
  // its values file must be a real folder or file (no symlink) owned by root
  // or the effective user and not writable by group or others; the hive's
  // root as well. For a reader that acts on what it reads.
  [[nodiscard]] core::Expected<KeyValues, RegistryError> read_trusted_key(
      std::string_view key_path) const;

  // Deletes the key with all its subkeys. KeyNotFound when there is none.
  [[nodiscard]] core::Expected<void, RegistryError> delete_tree(
      std::string_view key_path) const;

  const std::optional<std::filesystem::path>& root() const { return root_; }

 private:
  core::Expected<std::filesystem::path, RegistryError> key_dir(
      std::string_view key_path) const;
  core::Expected<KeyValues, RegistryError> read_values(
      const std::filesystem::path& dir) const;

  std::optional<std::filesystem::path> root_;
  mode_t dir_mode_;
  mode_t file_mode_;
};

}  // namespace platform::registry
