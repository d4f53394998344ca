#include "app/update/update_folder.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::unexpected(errno_text("cannot open the update folder"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return core::unexpected(QStringLiteral("the update folder belongs to another user"));
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return core::unexpected(errno_text("cannot close the update folder to others"));
  }
  return fd;
}

}  // namespace

fs::path default_update_folder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    return fs::path(cache) / "Vantorelix" / "update";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".cache" / "Vantorelix" /
         "update";
}

core::Expected<fs::path, QString> write_private_file(const fs::path& folder, const QString& name,
                                                     const QByteArray& bytes, unsigned mode) {
  auto dir = open_private_folder(folder);
  if (!dir) return core::unexpected(dir.error());
  const QByteArray target = name.toUtf8();
  const QByteArray temp = "." + target + ".part-" + QByteArray::number(::getpid());
  ::unlinkat(*dir, temp.constData(), 0);
  const int fd = ::openat(*dir, temp.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    auto e = errno_text("cannot create the update file");
    ::close(*dir);
    return core::unexpected(e);
  }
  const char* p = bytes.constData();
  std::size_t left = static_cast<std::size_t>(bytes.size());
  bool ok = true;
  QString error;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      error = errno_text("cannot write the update file");
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok && ::fchmod(fd, mode) != 0) {
    ok = false;
    error = errno_text("cannot set the update file's mode");
  }
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = errno_text("cannot flush the update file");
  }
  ::close(fd);
  if (ok && ::renameat(*dir, temp.constData(), *dir, target.constData()) != 0) {
    ok = false;
    error = errno_text("cannot save the update file");
  }
  if (!ok) {
    ::unlinkat(*dir, temp.constData(), 0);
    ::close(*dir);
    return core::unexpected(error);
  }
  ::fsync(*dir);
  ::close(*dir);
  return folder / fs::path(target.toStdString());
}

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
