/*
 * Carries calls from the app to the operations and brings their replies back. A synchronous call
 * runs on the caller's thread and returns its bytes; an asynchronous one is prepared on the
 * caller's thread, run by a pool worker and sent to a port through ReplyPoster. Outputs of UI
 * callbacks take the opposite way and are matched to the waiting function by call id. Failures
 * become panic replies where memory allows, and each reply buffer has one owner at a time, who
 * frees it with release_reply.
 */
#include "core/bridge/call_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "core/common/log.h"
#include "core/common/thread_name.h"

namespace core::bridge {

namespace {

constexpr std::string_view LOG_TARGET = "vx_ffi::bridge";

// Swallows whatever the logger throws, because the noexcept functions that call it would otherwise
// end the process.
void warn(std::string message) noexcept {
  try {
    core::log::emit({core::log::Level::Warn, std::string(LOG_TARGET),
                     std::move(message), {}});
  } catch (...) {
  }
}

BridgeWriter panic_reply(std::string_view text) {
  return text_reply(TAG_PANIC, text);
}

}  // namespace

// The length is not needed by free(); the parameter is there to fit the release function type that
// the posting function receives.
void release_reply(std::uint8_t* bytes, std::int32_t) noexcept {
  std::free(bytes);
}

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and without one it ends the process. Building the reply can itself throw std::bad_alloc.
BridgeWriter current_panic_reply() {
  try {
    throw;
  } catch (const std::exception& e) {
    return panic_reply(e.what());
  } catch (...) {
    return panic_reply(PANIC_WITHOUT_MESSAGE);
  }
}

// ---- ReplyPoster ----------------------------------------------------------

void ReplyPoster::set(BridgePostFn post) {
  std::unique_lock lock(mu_);
  post_ = post;
}

// The exclusive lock waits for posts in progress, so once this returns the old posting function is
// no longer running and will not be called again. For the same reason that function must not call
// set() or shut_down() itself.
void ReplyPoster::shut_down() {
  std::unique_lock lock(mu_);
  post_ = nullptr;
}

bool ReplyPoster::post(std::int64_t port, std::int32_t id,
                       BridgeWriter reply) noexcept {
  try {
    BridgeWriter::Taken bytes = reply.take();
    // Read before the handover, because after a successful post the receiver owns the bytes and
    // may already have freed them.
    const std::uint8_t tag = bytes.bytes[0];
    bool delivered = false;
    bool had_poster = false;
    {
      // Shared, so workers can post at the same time; held across the call so that shut_down() can
      // wait for it.
      std::shared_lock lock(mu_);
      if (post_) {
        had_poster = true;
        try {
          delivered = post_(port, bytes.bytes, bytes.length, &release_reply);
        } catch (...) {
          delivered = false;
        }
      }
    }
    if (delivered) return true;
    // A refused or throwing post leaves the bytes with this side.
    release_reply(bytes.bytes, bytes.length);
    warn(fmt::format("reply of bridge function {} ({}, tag {}) to port {} "
                     "dropped: {}",
                     id, function_name(id), tag, port,
                     had_poster ? "the port did not take it"
                                : "no posting function"));
  } catch (...) {
    warn(fmt::format("reply of bridge function {} to port {} dropped: out of "
                     "memory",
                     id, port));
  }
  return false;
}

// ---- BridgeWorkerPool -----------------------------------------------------

BridgeWorkerPool::BridgeWorkerPool(std::size_t workers) {
  // With no worker at all, submitted jobs would stay in the queue forever.
  workers = std::max<std::size_t>(workers, 1);
  threads_.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i)
      threads_.emplace_back([this, i] { run(i); });
  } catch (...) {
    // The destructor does not run for a constructor that throws, and destroying a joinable
    // std::thread ends the process, so the threads already started are joined first.
    stop_and_join();
    throw;
  }
}

BridgeWorkerPool::~BridgeWorkerPool() { stop_and_join(); }

void BridgeWorkerPool::stop_and_join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Notified under the lock: a woken worker returns and its Idle goes.
    for (Idle* w : idle_) {
      w->woken = true;
      w->cv.notify_one();
    }
    idle_.clear();
  }
  // Joined without the lock, which the workers need to drain the remaining jobs and leave.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void BridgeWorkerPool::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // With nobody idle the job simply waits: a busy worker looks at the queue again before it
  // sleeps. Taking the entry off the list makes a second submit wake a different worker.
  if (!idle_.empty()) {
    Idle* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    // Under the lock, since the Idle lives on the worker's stack.
    w->cv.notify_one();
  }
}

void BridgeWorkerPool::run(std::size_t index) {
  set_thread_name(fmt::format("{}{}", WORKER_THREAD_PREFIX, index).c_str());
  Idle me;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // Checked again after each wake-up, since a busy worker may have taken the job first; the
      // woken one then registers anew. The woken flag filters spurious wake-ups, which would
      // otherwise put the same Idle on the list twice.
      while (jobs_.empty() && !stopping_) {
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken; });
      }
      if (jobs_.empty()) return;  // stopping, and every job ran
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      // Runs without the lock, so a long job blocks neither submit() nor the other workers.
      job();
    } catch (...) {
    }
  }
}

// ---- CallHandler ----------------------------------------------------------

CallHandler::CallHandler(const BridgeOperations& ops, std::size_t workers,
                         ReplyPoster& poster)
    : ops_(ops), poster_(poster), pool_(workers) {}

BridgeWriter::Taken CallHandler::dispatch_sync(std::int32_t id,
                                               ArgumentBuffer args) noexcept {
  try {
    BridgeWriter reply =
        run_guarded([&] { return run_sync_call(ops_, id, args); });
    return reply.take();
  } catch (...) {
  }
  // Building or trimming the reply ran out of memory.
  try {
    return panic_reply("out of memory").take();
  } catch (...) {
    // The last resort when not even the short panic text can be allocated: callers must expect a
    // null address with length 0.
    return {nullptr, 0};
  }
}

void CallHandler::dispatch_async(std::int32_t id, std::int64_t port,
                                 ArgumentBuffer args) noexcept {
  try {
    PreparedCall call;
    BridgeWriter failure = run_guarded([&] {
      // Has to happen before this function returns, because `args` and its buffer end with it.
      call = prepare_call(ops_, id, BridgeMode::Async, args);
      return BridgeWriter();
    });
    if (!call) {
      poster_.post(port, id, std::move(failure));
      return;
    }
    // The job is stored in a std::function, which requires the captured call to be copyable even
    // though it is moved in.
    pool_.submit([this, id, port, call = std::move(call)] {
      poster_.post(port, id, run_guarded(call));
    });
    return;
  } catch (...) {
  }
  try {
    poster_.post(port, id, panic_reply("out of memory"));
  } catch (...) {
  }
}

void CallHandler::deliver_output(std::int32_t call_id,
                                 ArgumentBuffer args) noexcept {
  try {
    std::function<bool(ArgumentBuffer&&)> waiting;
    {
      std::lock_guard lock(callbacks_mu_);
      auto it = callbacks_.find(call_id);
      if (it == callbacks_.end()) return;  // `args` frees the buffer
      waiting = std::move(it->second);
      // Removed before it is called, so a second output with the same id finds nothing and is
      // dropped. The call itself runs outside the lock, leaving other callbacks free to proceed.
      callbacks_.erase(it);
    }
    if (!waiting(std::move(args)))
      warn(fmt::format("output of UI callback {} arrived after its task "
                       "stopped waiting",
                       call_id));
  } catch (...) {
  }
}

// ---- process-wide ---------------------------------------------------------

ReplyPoster& process_reply_poster() {
  // Allocated and never deleted, so a thread still posting while the process exits does not meet a
  // destroyed mutex.
  static ReplyPoster* poster = new ReplyPoster;
  return *poster;
}

}  // namespace core::bridge
