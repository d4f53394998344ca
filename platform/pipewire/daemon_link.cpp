/*
 * One loop timer drives every reconnection. A lost core only arms it; on_timer then replaces the
 * core and sends a sync, and on_core_done hands the core to the owner once the answer arrives. The
 * same timer is retry delay and answer deadline, since arming it replaces the earlier setting.
 */
#include "platform/pipewire/daemon_link.h"

#include <cerrno>
#include <cstdio>

namespace platform::pipewire {

namespace {

// Splits the duration because tv_nsec must stay below one second: 200 ms gives 0 s and 200000000
// ns, 3 s gives 3 s and 0 ns.
timespec timespec_of(std::chrono::nanoseconds d) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  t.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  return t;
}

}  // namespace

DaemonLink::DaemonLink(pw_thread_loop* loop, pw_context* context)
    : loop_(loop), context_(context) {
  timer_ = pw_loop_add_timer(
      pw_thread_loop_get_loop(loop_),
      [](void* data, std::uint64_t) {
        static_cast<DaemonLink*>(data)->on_timer();
      },
      this);
}

DaemonLink::~DaemonLink() {
  if (timer_ != nullptr)
    pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
  disconnect();
}

bool DaemonLink::connect() {
  disconnect();
  return timer_ != nullptr && open_core();
}

// With a core present, attach is not called, as the owner has already made its objects. Without
// one, the first attempt comes after the retry interval.
void DaemonLink::follow(Owner owner) {
  owner_ = std::move(owner);
  following_ = true;
  attached_ = core_ != nullptr;
  if (core_ == nullptr) arm(kRetryInterval);
}

void DaemonLink::stop_following() {
  following_ = false;
  attached_ = false;
  owner_ = {};
  // A zero time disarms the timer, which is why an immediate retry uses 1 ns instead.
  arm(std::chrono::nanoseconds::zero());
}

void DaemonLink::disconnect() {
  attached_ = false;
  awaiting_answer_ = false;
  if (core_ == nullptr) return;
  // The hook sits in the core's listener list, so it is unlinked while the core still exists.
  spa_hook_remove(&core_listener_);
  pw_core_disconnect(core_);
  core_ = nullptr;
}

bool DaemonLink::open_core() {
  // Static because the listener keeps a pointer to this table rather than a copy.
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, std::uint32_t id, int seq) {
      static_cast<DaemonLink*>(data)->on_core_done(id, seq);
    };
    e.error = [](void* data, std::uint32_t id, int, int res,
                 const char* message) {
      static_cast<DaemonLink*>(data)->on_core_error(id, res, message);
    };
    return e;
  }();
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) return false;
  pw_core_add_listener(core_, &core_listener_, &events, this);
  return true;
}

void DaemonLink::drop_core() {
  // Detach runs only for objects that were attached, and before their core goes; disconnect then
  // clears the flag, so repeated failed attempts don't call it again.
  if (attached_ && owner_.detach) owner_.detach();
  disconnect();
}

void DaemonLink::arm(std::chrono::nanoseconds after) {
  if (timer_ == nullptr) return;
  timespec value = timespec_of(after);
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &value, nullptr,
                       false);
}

void DaemonLink::on_core_error(std::uint32_t id, int res, const char* message) {
  // -EPIPE on the core: the daemon closed the connection. Other errors
  // answer single requests, which the owner's objects hear of themselves.
  if (!following_ || id != PW_ID_CORE || res != -EPIPE) return;
  if (attached_) {
    std::fprintf(stderr, "%s: PipeWire went away (%s); waiting for it\n",
                 owner_.who.c_str(), message ? message : "no reason given");
  }
  // The core cannot be dropped inside its own event: the timer does it, at
  // once after a connection that stood, else (a daemon that took the
  // connection while going down) after the interval.
  arm(attached_ ? std::chrono::nanoseconds(1)
                : std::chrono::nanoseconds(kRetryInterval));
}

void DaemonLink::on_timer() {
  if (!following_) return;
  drop_core();
  if (!open_core()) {
    arm(kRetryInterval);
    return;
  }
  awaiting_answer_ = true;
  answer_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
  // If no answer comes in time, on_timer runs again, drops this silent core and opens another.
  arm(kAnswerWait);
}

void DaemonLink::on_core_done(std::uint32_t id, int seq) {
  if (!following_ || !awaiting_answer_ || id != PW_ID_CORE ||
      seq != answer_seq_)
    return;
  awaiting_answer_ = false;
  // On failure attached_ is still false, so the next on_timer drops the core without calling
  // detach.
  if (!owner_.attach || !owner_.attach(core_)) {
    arm(kRetryInterval);
    return;
  }
  // Cancels the answer deadline, which would otherwise fire and drop the core that was just
  // attached.
  arm(std::chrono::nanoseconds::zero());
  attached_ = true;
  std::fprintf(stderr, "%s: PipeWire is back; %s\n", owner_.who.c_str(),
               owner_.serving.c_str());
}

}  // namespace platform::pipewire
