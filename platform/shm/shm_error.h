// The error values of the shared-memory layer, with their fixed texts.
#pragma once

#include <string>

namespace platform::shm {

struct ShmError {
  enum class Kind {
    Missing,       // no such file or object
    OpenFailed,    // sys_errno: open() or shm_open() failed otherwise
    Symlink,       // the name is a symbolic link
    NotRegular,    // a folder, FIFO, device or socket
    OtherOwner,    // owned by another user
    SeveralLinks,  // more than one name leads to the same file
    TooShort,      // shorter than the ring
    WrongSize,     // an event whose size is not a semaphore's
    Protect,       // sys_errno: group and other bits could not be removed
    Reserve,       // sys_errno: the ring's blocks could not be reserved
    Map,           // sys_errno: mmap() failed
    Event,         // sys_errno: the named semaphore failed
  };
  Kind kind;
  int sys_errno = 0;  // OpenFailed, Protect, Reserve, Map, Event

  static ShmError make(Kind k, int err = 0) { return ShmError{k, err}; }
  bool operator==(const ShmError&) const = default;
};

// Returns the display text; those with a system error end in its text.
std::string to_text(const ShmError& e);

}  // namespace platform::shm
