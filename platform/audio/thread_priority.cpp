#include "platform/audio/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::audio {

PriorityGranted raise_to_time_critical() {
  // A low real-time priority is enough to beat every normal thread, and
  // leaves the sound server's own threads above ours.
  sched_param sp{};
  sp.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) {
    return PriorityGranted::RealTime;
  }
  // Nice values are per thread on Linux; an unprivileged thread may still
  // lower its own.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  for (int nice = -15; nice < 0; nice += 5) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return PriorityGranted::Nice;
  }
  return PriorityGranted::None;
}

}  // namespace platform::audio
