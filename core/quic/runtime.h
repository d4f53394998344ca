// The asynchronous runtime of the core: an Asio io_context run by a pool of
// worker threads, tasks as C++20 coroutines, join handles and timers.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/common/expected.h"
#include "core/quic/wait_list.h"

namespace core::quic {

using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T, Executor>;

inline constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

// Why a task produced no value.
enum class JoinError {
  Cancelled,        // cancelled before it finished
  Failed,           // ended by an exception
  OnRuntimeThread,  // a blocking wait was asked for on a runtime worker
  RuntimeStopped,   // the runtime shut down before the task finished
};

// Returns true on a worker thread of any Runtime.
bool on_runtime_thread();

namespace detail {

// What a task shares with its join handle and its runtime.
struct TaskControl {
  virtual ~TaskControl() = default;
  // Asks the task to stop at its next suspension point. Thread-safe.
  virtual void cancel() = 0;
  // Called by a runtime shutting down: the task will never finish.
  virtual void abandon() = 0;
};

template <class T>
struct TaskState final : TaskControl,
                         std::enable_shared_from_this<TaskState<T>> {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TaskState(Executor strand) : strand(std::move(strand)) {}

  void cancel() override {
    std::lock_guard lock(mu);
    if (done) return;
    // Emitted on the task's own strand: Asio cancellation slots are not
    // thread-safe, and everything the task awaits completes there too.
    asio::post(strand, [self = this->shared_from_this()] {
      self->signal.emit(asio::cancellation_type::terminal);
    });
  }

  void abandon() override { finish(std::nullopt, JoinError::RuntimeStopped); }

  void finish(std::optional<Value> v, std::optional<JoinError> e) {
    Executor old;
    {
      std::lock_guard lock(mu);
      if (done) return;
      value = std::move(v);
      error = e;
      done = true;
      // The strand must not outlive its io_context inside a handle.
      old = std::move(strand);
      strand = Executor();
    }
    cv.notify_all();
    done_waiters.notify_all();
  }

  Expected<T, JoinError> take_result() {
    std::lock_guard lock(mu);
    if (error) return unexpected(*error);
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }

  Executor strand;
  asio::cancellation_signal signal;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Value> value;
  std::optional<JoinError> error;
  WaitList done_waiters;
};

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task (it runs on).
// Copyable; every copy refers to the same task. Thread-safe.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s)
      : state_(std::move(s)) {}

  // Waits for the task's end; returns its value, or why there is none.
  Task<Expected<T, JoinError>> join() const {
    for (;;) {
      std::uint64_t gen = state_->done_waiters.generation();
      {
        std::lock_guard lock(state_->mu);
        if (state_->done) break;
      }
      co_await state_->done_waiters.async_wait(gen, asio::use_awaitable);
    }
    co_return state_->take_result();
  }

  // Blocks the calling thread until the task ends. Refused on a runtime
  // worker, where it could wait on itself.
  Expected<T, JoinError> wait() const {
    if (on_runtime_thread()) return unexpected(JoinError::OnRuntimeThread);
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->done; });
    lock.unlock();
    return state_->take_result();
  }

  // Requests cancellation: the task's current wait ends with
  // operation_aborted and the task unwinds. No effect once it has ended.
  void cancel() const { state_->cancel(); }

  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->done;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Owns the workers. Each worker thread runs an io_context of its own, so
// work handed between tasks of one worker never wakes another thread; tasks
// and endpoints are dealt out to the workers in turn. Tasks spawned here each
// run on their own strand. Destruction cancels every live task, waits for
// them to end, then stops and joins the workers; it must not run on a worker.
class Runtime {
 public:
  // `workers` 0 means one per logical processor.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Returns the executor of the next worker in turn.
  Executor next_worker();
  // Returns a fresh strand on the next worker in turn.
  Executor make_strand() { return asio::make_strand(next_worker()); }
  std::size_t worker_count() const { return threads_.size(); }

  // Starts `task` on a new strand of the next worker and returns its handle.
  template <class T>
  JoinHandle<T> spawn(Task<T> task) {
    return spawn_on(make_strand(), std::move(task));
  }

  // Starts `task` on a new strand of the worker behind `near` (a worker's
  // executor, e.g. Connection::executor()): a task that mostly waits on a
  // connection wakes without a hop between threads when it runs there.
  template <class T>
  JoinHandle<T> spawn_near(const Executor& near, Task<T> task) {
    return spawn_on(asio::make_strand(near), std::move(task));
  }

  // Starts `task` on `strand`, which must be a strand of this runtime.
  template <class T>
  JoinHandle<T> spawn_on(Executor strand, Task<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(strand);
    track(state);
    auto done = [this, state](std::exception_ptr ex, auto... v) {
      if (!ex) {
        if constexpr (std::is_void_v<T>) {
          state->finish(std::monostate{}, std::nullopt);
        } else {
          state->finish(std::move(v)..., std::nullopt);
        }
      } else {
        state->finish(std::nullopt, is_cancellation(ex)
                                        ? JoinError::Cancelled
                                        : JoinError::Failed);
      }
      untrack(state.get());
    };
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                std::move(done)));
    return JoinHandle<T>(state);
  }

  // Runs `task` and blocks the calling thread until it ends. Refused with
  // OnRuntimeThread on a worker.
  template <class T>
  Expected<T, JoinError> block_on(Task<T> task) {
    if (on_runtime_thread()) return unexpected(JoinError::OnRuntimeThread);
    return spawn(std::move(task)).wait();
  }

 private:
  static bool is_cancellation(std::exception_ptr ex);
  void track(std::shared_ptr<detail::TaskControl> t);
  void untrack(detail::TaskControl* t);

  // An io_context whose pending work can be dropped before any context is
  // destroyed: handlers left in one may hold executors of another.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void drop_pending() { shutdown(); }
  };
  struct Worker {
    // Run by one thread: posts from that thread stay on it.
    Context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{
        asio::make_work_guard(io)};
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  std::vector<std::shared_ptr<detail::TaskControl>> tasks_;
};

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task` for at most `d`; returns its value, or nullopt when the time
// ran out first (the task is then cancelled).
template <class T>
Task<std::optional<T>> with_timeout(std::chrono::steady_clock::duration d,
                                    Task<T> task) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(d));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace core::quic
