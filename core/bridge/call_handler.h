// The dispatch of UI calls: the poster that hands asynchronous replies to
// the app's runtime, the worker pool that runs asynchronous operations, and
// the call handler that decodes, runs and answers each call. Nothing thrown
// inside leaves these entry points: every failure becomes a panic reply
// (tag 3 and a text).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bridge/bridge_codec.h"
#include "core/bridge/function_table.h"

namespace core::bridge {

// The panic text of a failure that carries no message.
inline constexpr std::string_view PANIC_WITHOUT_MESSAGE =
    "bridge call failed without a message";
inline constexpr std::string_view WORKER_THREAD_PREFIX = "vx-bridge-";

// Frees a posted reply; the app's runtime calls it once it no longer needs
// the bytes.
using BridgeReleaseFn = void (*)(std::uint8_t* bytes, std::int32_t length);
// The app's function that posts `length` bytes at `bytes` to `port` as an
// external byte array. Returns false when it could not (the port is
// closed); the bytes stay the core's then. On true the app calls `release`
// once for them.
using BridgePostFn = bool (*)(std::int64_t port, std::uint8_t* bytes,
                              std::int32_t length, BridgeReleaseFn release);

// Frees a reply handed out by the bridge (free()). Never throws.
void release_reply(std::uint8_t* bytes, std::int32_t length) noexcept;

// Holds the app's posting function. Posts run concurrently; shut_down()
// waits for the running ones, so no post reaches a runtime that is gone.
class ReplyPoster {
 public:
  ReplyPoster() = default;
  ReplyPoster(const ReplyPoster&) = delete;
  ReplyPoster& operator=(const ReplyPoster&) = delete;

  void set(BridgePostFn post);
  // Clears the posting function once every post in progress returned.
  void shut_down();

  // Hands `reply` of function `id` to `port`; without a posting function,
  // or when it refuses, warns and frees the bytes. Returns whether the app
  // took them.
  bool post(std::int64_t port, std::int32_t id, BridgeWriter reply) noexcept;

 private:
  std::shared_mutex mu_;
  BridgePostFn post_ = nullptr;
};

// Threads named "vx-bridge-0", "vx-bridge-1", ... that take jobs from one
// first-in-first-out queue. A new job wakes the worker that went idle last,
// whose caches are still warm. The destructor runs the queued jobs, then
// joins.
class BridgeWorkerPool {
 public:
  // Starts `workers` threads (at least one) at once.
  explicit BridgeWorkerPool(std::size_t workers);
  BridgeWorkerPool(const BridgeWorkerPool&) = delete;
  BridgeWorkerPool& operator=(const BridgeWorkerPool&) = delete;
  ~BridgeWorkerPool();

  // Queues `job`; a job that throws is ignored.
  void submit(std::function<void()> job);
  std::size_t size() const { return threads_.size(); }

 private:
  // One idle worker's wake-up, on that worker's stack.
  struct Idle {
    std::condition_variable cv;
    bool woken = false;
  };

  void run(std::size_t index);
  void stop_and_join();

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Idle*> idle_;  // the last one went idle last
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Decodes each call with the table's entry for its id, runs it inline
// (sync) or on the pool (async) and answers it. Owns the pool and the
// registry of UI callbacks, which stays empty: no operation takes a
// function of the app.
class CallHandler {
 public:
  CallHandler(const BridgeOperations& ops, std::size_t workers,
              ReplyPoster& poster);
  CallHandler(const CallHandler&) = delete;
  CallHandler& operator=(const CallHandler&) = delete;

  // Runs sync function `id` on the calling thread. Returns the reply
  // trimmed to its length (free() it, or release_reply()); {nullptr, 0}
  // only when not even a panic reply could be allocated.
  BridgeWriter::Taken dispatch_sync(std::int32_t id,
                                    ArgumentBuffer args) noexcept;

  // Decodes async function `id`'s arguments on the calling thread and
  // queues the operation; a decoding failure posts a panic reply to `port`
  // instead. Every call posts exactly one reply.
  void dispatch_async(std::int32_t id, std::int64_t port,
                      ArgumentBuffer args) noexcept;

  // Hands the buffer to the UI callback waiting on `call_id`; frees it when
  // none waits.
  void deliver_output(std::int32_t call_id, ArgumentBuffer args) noexcept;

 private:
  const BridgeOperations& ops_;
  ReplyPoster& poster_;
  std::mutex callbacks_mu_;
  // A waiting task returns false when it no longer waits.
  std::map<std::int32_t, std::function<bool(ArgumentBuffer&&)>> callbacks_;
  BridgeWorkerPool pool_;
};

// Returns the panic reply of the exception in flight (its what(), or
// PANIC_WITHOUT_MESSAGE). Call only inside a catch block.
BridgeWriter current_panic_reply();

// Runs `call` and returns its reply, or the panic reply of what it threw.
template <class F>
BridgeWriter run_guarded(F&& call) {
  try {
    return call();
  } catch (...) {
    return current_panic_reply();
  }
}

// The process's poster and call handler (on the core's operations, one
// worker per logical processor), made on first use and never destroyed:
// their threads run until the process ends.
ReplyPoster& process_reply_poster();
CallHandler& process_call_handler();

}  // namespace core::bridge
