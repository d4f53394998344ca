// POSIX file helpers for the small private files that hold keys and records:
// opening a file to read it whole with the checks it needs, complete reads
// and writes, private folders. Errors are errno values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/common/expected.h"

namespace core {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();

  int get() const { return fd_; }
  // Closes now and returns close()'s errno, 0 on success.
  int close();

 private:
  int fd_;
};

// What a file must be for open_regular_file to hand it out.
struct ReadPolicy {
  // The name itself may not be a symbolic link.
  bool refuse_symlink = false;
  // Owned by the effective user, with no group or other permission bits.
  bool require_private = false;
};

struct OpenedFile {
  enum class Status {
    Ok,
    Missing,     // no such file, or a path component is not a folder
    Unreadable,  // open() or fstat() failed with `sys_errno`
    Symlink,     // refused by ReadPolicy::refuse_symlink
    NotRegular,  // a folder, FIFO, device or socket
    NotPrivate,  // refused by ReadPolicy::require_private
  };
  Status status = Status::Unreadable;
  UniqueFd fd;             // open only with Ok
  std::uint64_t size = 0;  // the size fstat() reported, with Ok
  int sys_errno = 0;
};

// Opens `path` read-only after the checks of `policy`. Never blocks on a
// FIFO planted under the name.
OpenedFile open_regular_file(const std::filesystem::path& path,
                             ReadPolicy policy);

// Reads into `buffer` until it is full or the file ends, retrying on EINTR;
// returns the number of bytes read or errno.
Expected<std::size_t, int> read_up_to(int fd, std::span<std::uint8_t> buffer);

// Writes all of `bytes`, retrying on EINTR and partial writes; returns 0 or
// errno.
int write_all(int fd, std::span<const std::uint8_t> bytes);

// Writes all of `bytes`, syncs and closes `fd` (closed in every case);
// returns 0 or the first errno.
int write_sync_close(UniqueFd& fd, std::span<const std::uint8_t> bytes);

// Syncs the folder `dir` (empty: the current one) so that a name just made
// in it lasts. Best effort.
void sync_dir(const std::filesystem::path& dir);

// Creates `dir` and its missing ancestors, each 0700; returns 0 or errno
// (ENOTDIR when something other than a folder stands in the way).
int make_private_dirs(const std::filesystem::path& dir);

}  // namespace core
