// The per-user folder downloads are written to, and the one safe way to
// write a file into it. The folder is this user's alone: created 0700, never
// a symlink, never another user's, so nobody else can put or swap a file in
// it between the write and the start.
#pragma once

#include <QByteArray>
#include <QString>
#include <filesystem>

#include "core/common/expected.h"

namespace app::update {

// $XDG_CACHE_HOME/Vantorelix/update, else ~/.cache/Vantorelix/update.
std::filesystem::path default_update_folder();

// Writes `bytes` as `name` in `folder` (made 0700 when missing; refused when
// it is a symlink, another user's, or open to others and not ours to fix):
// a new temporary file (O_EXCL, O_NOFOLLOW), written whole, synced, then
// renamed over any old `name`. `mode` is the file's permission bits.
// Returns the file's path, or the error's text.
core::Expected<std::filesystem::path, QString> write_private_file(
    const std::filesystem::path& folder, const QString& name, const QByteArray& bytes,
    unsigned mode);

// SHA-256 of the file as 64 lower-case hex digits, or the error's text.
core::Expected<QString, QString> sha256_of_file(const std::filesystem::path& file);

}  // namespace app::update
