/*
 * Paces samples with timerfd timers and the monotonic clock. Callers share one clock object, ask
 * it for a timer, and arm that timer before waiting on it. Each timer owns its descriptor and
 * closes it when destroyed.
 */
#include "vcam/source/pacing_clock.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/mf/sample.h"

namespace vantorelix::winmf {

namespace {

class TimerFd final : public PacingTimer {
 public:
  explicit TimerFd(int fd) : fd_(fd) {}
  ~TimerFd() override { ::close(fd_); }

  bool SetRelative(std::int64_t due_us) override {
    // A zero it_value would disarm the timer, so a due time already past becomes 1 microsecond and
    // fires almost at once.
    if (due_us <= 0) due_us = 1;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(due_us / 1'000'000);
    when.it_value.tv_nsec = static_cast<long>(due_us % 1'000'000 * 1000);
    // Arming again also clears an expiry nobody consumed.
    return ::timerfd_settime(fd_, 0, &when, nullptr) == 0;
  }

  void Wait(std::uint32_t max_ms) override {
    // Waiters only poll and never read, so all of them wake on one expiry.
    pollfd p{fd_, POLLIN, 0};
    // An expiry stays readable until SetRelative arms the timer again, so a late waiter returns at
    // once.
    while (::poll(&p, 1, static_cast<int>(max_ms)) < 0 && errno == EINTR) {
    }
  }

 private:
  const int fd_;
};

class Monotonic final : public PacingClock {
 public:
  std::int64_t NowNs() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  std::int64_t SystemTime100ns() override {
    return platform::mf::MFGetSystemTime();
  }
  std::shared_ptr<PacingTimer> CreateTimer() override {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return nullptr;
    return std::make_shared<TimerFd>(fd);
  }
  void SleepUs(std::int64_t us) override {
    timespec ts{static_cast<time_t>(us / 1'000'000),
                static_cast<long>(us % 1'000'000 * 1000)};
    // An interrupted sleep goes on with the remainder the call wrote back into ts.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
};

}  // namespace

std::shared_ptr<PacingClock> MonotonicPacingClock() {
  static const std::shared_ptr<PacingClock> clock =
      std::make_shared<Monotonic>();
  return clock;
}

}  // namespace vantorelix::winmf
