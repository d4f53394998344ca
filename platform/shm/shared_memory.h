// Shared memory for the frame ring: a file or a named POSIX shared-memory
// object, opened with the checks that keep another user's object out, mapped
// whole, and a named semaphore used as an auto-reset event. Does file I/O;
// no state beyond the descriptors and mappings it hands out.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/common/expected.h"
#include "core/common/file_io.h"
#include "platform/shm/shm_error.h"

namespace platform::shm {

// What a name stands for: a path in the file system or a shm_open() name.
enum class Backing { File, Named };

// Opens the object `name` to write it, creating it (O_EXCL, mode 0600) when
// it does not exist. The name may not be a symbolic link; an existing object
// must be a regular file of the effective user with one link, and loses its
// group and other permission bits. Its first `size` bytes are then reserved
// (posix_fallocate, which also grows a shorter object), so that a full file
// system fails here and not later as SIGBUS. Errors: Missing, OpenFailed,
// Symlink, NotRegular, OtherOwner, SeveralLinks, Protect, Reserve.
[[nodiscard]] core::Expected<core::UniqueFd, ShmError> open_for_writing(
    Backing backing, const std::string& name, std::size_t size);

// Opens the existing object `name` read-only. It must be a regular file of
// the effective user, not reached through a symbolic link, and hold at least
// `size` bytes, so that a mapping of `size` bytes can be read whole. Errors:
// Missing, OpenFailed, Symlink, NotRegular, OtherOwner, TooShort.
[[nodiscard]] core::Expected<core::UniqueFd, ShmError> open_for_reading(
    Backing backing, const std::string& name, std::size_t size);

// Whether `name` names, at this moment, the object open as `fd` (the same
// file, not only one of the same name).
[[nodiscard]] bool names_object(Backing backing, const std::string& name,
                                int fd);

// Reserves the blocks of [offset, offset + len) again after a hole was
// punched there; returns 0 or errno.
int reserve_range(int fd, std::uint64_t offset, std::uint64_t len);

// Frees the pages of [offset, offset + len), which then read as zeros (whole
// pages are released, the parts of pages at the ends are zeroed); returns 0
// or errno (EOPNOTSUPP where the file system cannot punch holes).
int punch_hole(int fd, std::uint64_t offset, std::uint64_t len);

// A shared mapping of the first bytes of a descriptor; unmapped on
// destruction. Move-only.
class MappedView {
 public:
  MappedView() = default;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  MappedView(MappedView&& o) noexcept;
  MappedView& operator=(MappedView&& o) noexcept;
  ~MappedView();

  // Maps `size` bytes of `fd` from offset 0, read-only or read-write.
  // Errors: Map.
  [[nodiscard]] static core::Expected<MappedView, ShmError> map(
      int fd, std::size_t size, bool writable);

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// A named semaphore that behaves as an auto-reset event: signal() sets it
// (once, however often it is called before a wait), a wait takes it.
// Its object (the file glibc keeps for the semaphore in /dev/shm, a
// world-writable folder) is opened with the ring's checks, so that a file
// another user planted under the name is never mapped. Unmapped, never
// unlinked, on destruction. Move-only; signal() and wait_for() may be
// called from any thread.
class NamedEvent {
 public:
  NamedEvent() = default;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  NamedEvent(NamedEvent&& o) noexcept;
  NamedEvent& operator=(NamedEvent&& o) noexcept;
  ~NamedEvent();

  // Opens the event `name`, creating it exclusively (mode 0600, not set)
  // when missing. An existing one is accepted as open() accepts it and
  // loses its group and other permission bits. Errors: those of open(),
  // Protect, Event.
  [[nodiscard]] static core::Expected<NamedEvent, ShmError> create(
      const std::string& name);
  // Opens the existing event `name` ("/" and no other slash). Its object
  // may not be a symbolic link and must be a regular file of the effective
  // user with one link and the size of a semaphore. Errors: Missing,
  // OpenFailed, Symlink, NotRegular, OtherOwner, SeveralLinks, WrongSize,
  // Map, Event.
  [[nodiscard]] static core::Expected<NamedEvent, ShmError> open(
      const std::string& name);

  // Sets the event unless it is set already.
  void signal();
  // Waits up to `timeout` for the event and takes it; returns whether it was
  // set. A zero timeout only polls.
  bool wait_for(std::chrono::milliseconds timeout);
  // Returns whether the event is set, without taking it (for tests).
  bool is_set() const;

  explicit operator bool() const { return sem_ != nullptr; }
  void reset();

 private:
  explicit NamedEvent(sem_t* sem) : sem_(sem) {}
  sem_t* sem_ = nullptr;
};

}  // namespace platform::shm
