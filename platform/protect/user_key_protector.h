// The Linux stand-in for the per-user data protection: AES-256-GCM under a
// random 32-byte key that lives in a file only the user can read.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/protect/protector.h"

namespace platform::protect {

inline constexpr const char* KEY_FILE_NAME = "user_protection.key";
inline constexpr std::size_t KEY_LEN = 32;

// Seals secrets under `key_folder`/KEY_FILE_NAME. protect() creates the folder
// (0700) and the key file (0600, published atomically so that concurrent
// first uses agree on one key) and replaces a key file of the wrong size;
// unprotect() never creates a key. A key file
// that is a symlink, not a regular file, owned by another user or open to
// group or others is refused. Stateless apart from the folder: every call
// reads the key afresh and wipes it afterwards. Does file I/O.
class UserKeyProtector final : public Protector {
 public:
  // With no folder every call fails with NoKeyFolder.
  explicit UserKeyProtector(std::optional<std::filesystem::path> key_folder);

  [[nodiscard]] Result<std::vector<std::uint8_t>> protect(
      std::span<const std::uint8_t> plain) const override;
  [[nodiscard]] Result<std::vector<std::uint8_t>> unprotect(
      std::span<const std::uint8_t> blob) const override;

  const std::optional<std::filesystem::path>& key_folder() const {
    return key_folder_;
  }

 private:
  std::optional<std::filesystem::path> key_folder_;
};

}  // namespace platform::protect
