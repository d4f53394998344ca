#include "platform/shm/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace platform::shm {
namespace {

using K = ShmError::Kind;

constexpr mode_t kPrivateMode = 0600;

int open_raw(Backing backing, const std::string& name, int flags) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  flags |= O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (backing == Backing::Named)
    return ::shm_open(name.c_str(), flags, kPrivateMode);
  return ::open(name.c_str(), flags, kPrivateMode);
}

ShmError open_error(int err) {
  if (err == ENOENT || err == ENOTDIR) return ShmError::make(K::Missing);
  if (err == ELOOP) return ShmError::make(K::Symlink);
  return ShmError::make(K::OpenFailed, err);
}

// Reads the status of the opened object `fd`, which must be a regular file
// of the effective user.
core::Expected<struct stat, ShmError> own_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return core::unexpected(ShmError::make(K::OpenFailed, errno));
  if (!S_ISREG(st.st_mode))
    return core::unexpected(ShmError::make(K::NotRegular));
  if (st.st_uid != ::geteuid())
    return core::unexpected(ShmError::make(K::OtherOwner));
  return st;
}

// The shm_open() name of the file glibc keeps the semaphore `name` in:
// "/dev/shm/sem." followed by the name without its slash.
std::optional<std::string> semaphore_object(const std::string& name) {
  if (name.size() < 2 || name.front() != '/' ||
      name.find('/', 1) != std::string::npos)
    return std::nullopt;
  return "/sem." + name.substr(1);
}

// Opens and maps the existing semaphore object of `name`, accepted only as
// the ring is: a regular file of the effective user with one link, and
// exactly a semaphore long, so that no use of it can fault. With `protect`
// its group and other bits are removed.
core::Expected<sem_t*, ShmError> map_semaphore(const std::string& name,
                                               bool protect) {
  auto object = semaphore_object(name);
  if (!object) return core::unexpected(ShmError::make(K::Event, EINVAL));
  core::UniqueFd fd(open_raw(Backing::Named, *object, O_RDWR));
  if (fd.get() < 0) return core::unexpected(open_error(errno));
  auto st = own_regular_file(fd.get());
  if (!st) return core::unexpected(st.error());
  if (st->st_nlink != 1)
    return core::unexpected(ShmError::make(K::SeveralLinks));
  if (st->st_size != static_cast<off_t>(sizeof(sem_t)))
    return core::unexpected(ShmError::make(K::WrongSize));
  if (protect && (st->st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
      ::fchmod(fd.get(), kPrivateMode) != 0)
    return core::unexpected(ShmError::make(K::Protect, errno));
  void* p = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd.get(), 0);
  if (p == MAP_FAILED) return core::unexpected(ShmError::make(K::Map, errno));
  return static_cast<sem_t*>(p);
}

}  // namespace

core::Expected<core::UniqueFd, ShmError> open_for_writing(
    Backing backing, const std::string& name, std::size_t size) {
  core::UniqueFd fd(open_raw(backing, name, O_RDWR | O_CREAT | O_EXCL));
  bool created = fd.get() >= 0;
  if (!created && errno == EEXIST)
    fd = core::UniqueFd(open_raw(backing, name, O_RDWR));
  if (fd.get() < 0) return core::unexpected(open_error(errno));
  if (!created) {
    auto st = own_regular_file(fd.get());
    if (!st) return core::unexpected(st.error());
    if (st->st_nlink != 1)
      return core::unexpected(ShmError::make(K::SeveralLinks));
    if ((st->st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
        ::fchmod(fd.get(), kPrivateMode) != 0)
      return core::unexpected(ShmError::make(K::Protect, errno));
  }
  if (int err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size));
      err != 0)
    return core::unexpected(ShmError::make(K::Reserve, err));
  return fd;
}

core::Expected<core::UniqueFd, ShmError> open_for_reading(
    Backing backing, const std::string& name, std::size_t size) {
  core::UniqueFd fd(open_raw(backing, name, O_RDONLY));
  if (fd.get() < 0) return core::unexpected(open_error(errno));
  auto st = own_regular_file(fd.get());
  if (!st) return core::unexpected(st.error());
  // Reading a mapping past the object's end raises SIGBUS.
  if (static_cast<std::uint64_t>(st->st_size) < size)
    return core::unexpected(ShmError::make(K::TooShort));
  return fd;
}

bool names_object(Backing backing, const std::string& name, int fd) {
  core::UniqueFd named(open_raw(backing, name, O_RDONLY));
  struct stat a {};
  struct stat b {};
  return named.get() >= 0 && ::fstat(named.get(), &a) == 0 &&
         ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int reserve_range(int fd, std::uint64_t offset, std::uint64_t len) {
  return ::posix_fallocate(fd, static_cast<off_t>(offset),
                           static_cast<off_t>(len));
}

int punch_hole(int fd, std::uint64_t offset, std::uint64_t len) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(offset), static_cast<off_t>(len)) != 0)
    return errno;
  return 0;
}

MappedView::MappedView(MappedView&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

MappedView& MappedView::operator=(MappedView&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedView::~MappedView() { reset(); }

void MappedView::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

core::Expected<MappedView, ShmError> MappedView::map(int fd, std::size_t size,
                                                     bool writable) {
  int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return core::unexpected(ShmError::make(K::Map, errno));
  MappedView v;
  v.data_ = static_cast<std::byte*>(p);
  v.size_ = size;
  return v;
}

NamedEvent::NamedEvent(NamedEvent&& o) noexcept
    : sem_(std::exchange(o.sem_, nullptr)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& o) noexcept {
  if (this != &o) {
    reset();
    sem_ = std::exchange(o.sem_, nullptr);
  }
  return *this;
}

NamedEvent::~NamedEvent() { reset(); }

void NamedEvent::reset() {
  if (sem_ != nullptr) ::munmap(sem_, sizeof(sem_t));
  sem_ = nullptr;
}

core::Expected<NamedEvent, ShmError> NamedEvent::create(
    const std::string& name) {
  if (!semaphore_object(name))
    return core::unexpected(ShmError::make(K::Event, EINVAL));
  // glibc writes a new semaphore beside the name and links it in whole, so
  // a reader never meets it half made. Whether made here or found, it is
  // then opened by its object with the checks.
  sem_t* made = ::sem_open(name.c_str(), O_CREAT | O_EXCL, kPrivateMode, 0u);
  if (made != SEM_FAILED)
    ::sem_close(made);
  else if (errno != EEXIST)
    return core::unexpected(ShmError::make(K::Event, errno));
  auto sem = map_semaphore(name, true);
  if (!sem) return core::unexpected(sem.error());
  return NamedEvent(*sem);
}

core::Expected<NamedEvent, ShmError> NamedEvent::open(const std::string& name) {
  auto sem = map_semaphore(name, false);
  if (!sem) return core::unexpected(sem.error());
  return NamedEvent(*sem);
}

void NamedEvent::signal() {
  if (sem_ == nullptr) return;
  // Two writers racing here may both post; a waiter then wakes once more,
  // which an event's waiter tolerates.
  int value = 0;
  if (::sem_getvalue(sem_, &value) == 0 && value == 0) ::sem_post(sem_);
}

bool NamedEvent::wait_for(std::chrono::milliseconds timeout) {
  if (sem_ == nullptr) return false;
  if (timeout.count() <= 0) return ::sem_trywait(sem_) == 0;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto ms = timeout.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  while (::sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool NamedEvent::is_set() const {
  int value = 0;
  return sem_ != nullptr && ::sem_getvalue(sem_, &value) == 0 && value > 0;
}

}  // namespace platform::shm
