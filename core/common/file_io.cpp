/*
 * Implements descriptor ownership and the file helpers on plain POSIX calls. Opening goes through
 * a UniqueFd, so an early return closes the descriptor, and it is moved to the caller once the
 * checks pass. The read and write loops turn partial transfers into complete ones, and
 * write_sync_close builds on them to report the first failure of write, fsync and close.
 */
#include "core/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace core {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    // The old descriptor must be closed before it is overwritten, or it would leak; the self-check
    // above keeps a self-move from closing the one it should keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::close() {
  int rc = ::close(fd_);
  // Cleared even when close() fails, so that the destructor does not close the same number again
  // after it may have been reused.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

OpenedFile open_regular_file(const std::filesystem::path& path,
                             ReadPolicy policy) {
  using S = OpenedFile::Status;
  OpenedFile out;
  // O_NONBLOCK so that a FIFO under the name cannot hang the caller.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (policy.refuse_symlink) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    out.sys_errno = errno;
    if (errno == ENOENT || errno == ENOTDIR)
      out.status = S::Missing;
    else if (errno == ELOOP && policy.refuse_symlink)
      out.status = S::Symlink;
    else
      out.status = S::Unreadable;
    return out;
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answers concern the very file that
  // will be read even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    out.sys_errno = errno;
    out.status = S::Unreadable;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.status = S::NotRegular;
    return out;
  }
  // Mode 0640 leaves 040 after the mask and is refused; 0600 leaves 0 and passes if the owner
  // matches.
  if (policy.require_private &&
      (st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
    out.status = S::NotPrivate;
    return out;
  }
  out.status = S::Ok;
  out.fd = std::move(fd);
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  // One read() may return less than asked for, so a short count means "go on"; zero marks the end
  // of the file.
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

int write_sync_close(UniqueFd& fd, std::span<const std::uint8_t> bytes) {
  int e = write_all(fd.get(), bytes);
  // Skipped after a failed write, so that the write's errno is the one kept.
  if (e == 0 && ::fsync(fd.get()) != 0) e = errno;
  int c = fd.close();
  return e != 0 ? e : c;
}

void sync_dir(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

int make_private_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  std::filesystem::path parent = dir.parent_path();
  // The recursion ends at an existing ancestor, at a relative path's first part, whose parent is
  // empty, or at "/", which is its own parent.
  if (!parent.empty() && parent != dir) {
    if (int e = make_private_dirs(parent)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  // The folder may have appeared since the first stat(), made by another process or by the
  // recursion itself: for "a/b/" the parent is "a/b", so the folder already exists here.
  if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return errno;
}

}  // namespace core
