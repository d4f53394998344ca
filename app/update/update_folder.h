// The per-user folder downloads are written to, and the one safe way to
// write a file into it. The folder is this user's alone: created 0700, never
// a symlink, never another user's, so nobody else can put or swap a file in
// it between the write and the start.
#pragma once

#include <nettle/sha2.h>

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <filesystem>

#include "core/common/expected.h"

namespace app::update {

// $XDG_CACHE_HOME/Vantorelix/update, else ~/.cache/Vantorelix/update.
std::filesystem::path default_update_folder();

// A file written into the update folder piece by piece under a temporary
// name, hashed (SHA-256) on the way, then saved under its name. Dropped
// before it is saved, it removes its temporary file: nothing partial stays.
// Move-only; one thread; every call but size() and sha256() does file I/O.
class PartFile {
 public:
  // Opens `folder` (made 0700 when missing; refused when it is a symlink,
  // another user's, or open to others and not ours to fix) and creates a
  // new temporary file in it (O_EXCL, O_NOFOLLOW, mode 0600). Returns the
  // error's text.
  static core::Expected<PartFile, QString> create(const std::filesystem::path& folder);
  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  // Appends `bytes` whole, or returns the error's text.
  core::Expected<void, QString> write(const char* bytes, std::size_t len);
  // Bytes written so far.
  std::uint64_t size() const { return size_; }
  // SHA-256 of the bytes written so far, as 64 lower-case hex digits.
  QString sha256() const;
  // Gives the file the permission bits `mode`, syncs it and renames it over
  // any old `name` in the folder. Returns the file's path, or the error's
  // text (the temporary file is then removed).
  core::Expected<std::filesystem::path, QString> save(const QString& name, unsigned mode);

 private:
  PartFile() = default;
  void drop();

  std::filesystem::path folder_;
  int dir_ = -1;
  int fd_ = -1;
  QByteArray temp_;
  std::uint64_t size_ = 0;
  sha256_ctx sha_{};
};

// Writes `bytes` as `name` in `folder` through a PartFile: a new temporary
// file written whole, synced, then renamed over any old `name`. `mode` is
// the file's permission bits. Returns the file's path, or the error's text.
core::Expected<std::filesystem::path, QString> write_private_file(
    const std::filesystem::path& folder, const QString& name, const QByteArray& bytes,
    unsigned mode);

// SHA-256 of the file as 64 lower-case hex digits, or the error's text.
core::Expected<QString, QString> sha256_of_file(const std::filesystem::path& file);

}  // namespace app::update
