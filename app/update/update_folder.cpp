/*
 * Keeps downloaded bytes in a folder that belongs to the user and is closed to others, hashing
 * them as they are written. PartFile::create opens the folder and a hidden temporary file in it,
 * write() appends, sha256() gives the digest so far, and save() renames the file to its final
 * name. A PartFile that goes away before save() deletes its temporary file, so a failed download
 * leaves nothing behind. Creating, renaming and deleting go through the folder's descriptor, so
 * they stay in the folder that was checked even if its path changes.
 */
#include "app/update/update_folder.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace app::update {

namespace fs = std::filesystem;

namespace {

QString errno_text(const char* what) {
  return QStringLiteral("%1: %2").arg(QString::fromUtf8(what), QString::fromUtf8(std::strerror(errno)));
}

QString hex(const std::uint8_t* d, std::size_t n) {
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(d), int(n)).toHex());
}

// Opens the folder, making it (and its parents) when missing, and checks
// that it is ours and closed to others.
core::Expected<int, QString> open_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::unexpected(errno_text("cannot create the update folder"));
  }
  // mkdir() reports EEXIST for a symbolic link as well as for a folder; O_NOFOLLOW refuses the
  // link here. The checks that follow use the descriptor, so they hold for the very folder opened.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::unexpected(errno_text("cannot open the update folder"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return core::unexpected(QStringLiteral("the update folder belongs to another user"));
  }
  // 077 covers the group's and others' bits: a folder found at 0755 is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return core::unexpected(errno_text("cannot close the update folder to others"));
  }
  return fd;
}

}  // namespace

// A relative XDG_CACHE_HOME is passed over. With only HOME=/home/u the result is
// /home/u/.cache/Vantorelix/update.
fs::path default_update_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    return fs::path(cache) / "Vantorelix" / "update";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".cache" / "Vantorelix" /
         "update";
}

core::Expected<PartFile, QString> PartFile::create(const fs::path& folder) {
  auto dir = open_private_folder(folder);
  if (!dir) return core::unexpected(dir.error());
  static std::atomic<unsigned> counter{0};
  PartFile f;
  f.folder_ = folder;
  f.dir_ = *dir;
  // The process id keeps processes apart, the counter the files within one, as in
  // ".update.part-4711-0".
  f.temp_ = ".update.part-" + QByteArray::number(::getpid()) + "-" +
            QByteArray::number(counter++);
  // A file left by an earlier process of the same pid; the folder is ours.
  ::unlinkat(f.dir_, f.temp_.constData(), 0);
  f.fd_ = ::openat(f.dir_, f.temp_.constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd_ < 0) return core::unexpected(errno_text("cannot create the update file"));
  sha256_init(&f.sha_);
  return f;
}

// Leaves the source's descriptors at -1, so its destructor neither closes them nor deletes the
// file that now belongs here.
PartFile::PartFile(PartFile&& o) noexcept
    : folder_(std::move(o.folder_)), dir_(std::exchange(o.dir_, -1)),
      fd_(std::exchange(o.fd_, -1)), temp_(std::move(o.temp_)),
      size_(std::exchange(o.size_, 0)), sha_(o.sha_) {}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    // Releases the file held so far, which would otherwise stay on disk with its descriptors open.
    drop();
    folder_ = std::move(o.folder_);
    dir_ = std::exchange(o.dir_, -1);
    fd_ = std::exchange(o.fd_, -1);
    temp_ = std::move(o.temp_);
    size_ = std::exchange(o.size_, 0);
    sha_ = o.sha_;
  }
  return *this;
}

PartFile::~PartFile() { drop(); }

// An open fd_ means the file is not saved yet, so it is deleted, and that before dir_ closes,
// since the name is relative to it. A second call does nothing.
void PartFile::drop() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlinkat(dir_, temp_.constData(), 0);
  }
  if (dir_ >= 0) ::close(dir_);
  fd_ = dir_ = -1;
}

// Hashes the whole piece first and then loops, as write() may take only part of it. After a
// failure the digest covers more than the file holds, so the object is fit only to be dropped.
core::Expected<void, QString> PartFile::write(const char* bytes, std::size_t len) {
  if (fd_ < 0) return core::unexpected(QStringLiteral("the update file is closed"));
  sha256_update(&sha_, len, reinterpret_cast<const std::uint8_t*>(bytes));
  while (len > 0) {
    const ssize_t n = ::write(fd_, bytes, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::unexpected(errno_text("cannot write the update file"));
    bytes += n;
    len -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

QString PartFile::sha256() const {
  // Finishing a digest resets the context, so a copy is finished and sha_ can take more bytes.
  sha256_ctx copy = sha_;
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&copy, sizeof digest, digest);
  return hex(digest, sizeof digest);
}

// Sets the mode and flushes the data before the rename, so the final name does not appear ahead of
// its contents. An existing file of that name is replaced; any failure deletes the temporary file.
core::Expected<fs::path, QString> PartFile::save(const QString& name, unsigned mode) {
  if (fd_ < 0) return core::unexpected(QStringLiteral("the update file is closed"));
  const QByteArray target = name.toUtf8();
  QString error;
  if (::fchmod(fd_, mode) != 0) {
    error = errno_text("cannot set the update file's mode");
  } else if (::fsync(fd_) != 0) {
    error = errno_text("cannot flush the update file");
  } else if (::renameat(dir_, temp_.constData(), dir_, target.constData()) != 0) {
    error = errno_text("cannot save the update file");
  }
  if (!error.isEmpty()) {
    drop();
    return core::unexpected(error);
  }
  ::close(fd_);
  fd_ = -1;
  ::fsync(dir_);
  ::close(dir_);
  dir_ = -1;
  return folder_ / fs::path(target.toStdString());
}

core::Expected<fs::path, QString> write_private_file(const fs::path& folder, const QString& name,
                                                     const QByteArray& bytes, unsigned mode) {
  auto file = PartFile::create(folder);
  if (!file) return core::unexpected(file.error());
  // Returning early destroys `file`, which removes what was written.
  if (auto w = file->write(bytes.constData(), static_cast<std::size_t>(bytes.size())); !w)
    return core::unexpected(w.error());
  return file->save(name, mode);
}

// Reads the bytes back from disk in pieces of 64 KiB, independently of the digest PartFile keeps
// while writing.
core::Expected<QString, QString> sha256_of_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::unexpected(errno_text("cannot read the update file"));
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close(), which may change errno.
      auto e = errno_text("cannot read the update file");
      ::close(fd);
      return core::unexpected(e);
    }
    if (n == 0) break;
    sha256_update(&ctx, static_cast<std::size_t>(n), buf);
  }
  ::close(fd);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return hex(digest, sizeof digest);
}

}  // namespace app::update
