/*
 * Spreads coroutine work over a fixed set of threads, each running its own I/O context. Live tasks
 * are listed by track and untrack under one mutex. Shutdown relies on that list: it cancels, waits
 * a bounded time, stops and joins the threads, and only then abandons what remains.
 */
#include "core/quic/runtime.h"

#include <asio/system_error.hpp>

#include <algorithm>

#include "core/common/thread_name.h"

namespace core::quic {
namespace {

thread_local bool t_on_runtime = false;

}  // namespace

bool on_runtime_thread() { return t_on_runtime; }

Runtime::Runtime(std::size_t workers) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    workers_.push_back(std::make_unique<Worker>());
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([w = workers_[i].get()] {
      set_thread_name("vx-quic-rt");
      t_on_runtime = true;
      w->io.run();
    });
  }
}

Executor Runtime::next_worker() {
  // Round robin: with 3 workers, tickets 0, 1, 2, 3 pick workers 0, 1, 2, 0. Only the counter's
  // atomicity matters, so relaxed order suffices.
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return workers_[i % workers_.size()]->io.get_executor();
}

Runtime::~Runtime() {
  std::vector<std::shared_ptr<detail::TaskControl>> live;
  {
    std::lock_guard lock(tasks_mu_);
    live = tasks_;
  }
  // Cancelled outside the lock, because a task that ends calls untrack, which takes the same
  // mutex.
  for (auto& t : live) t->cancel();
  live.clear();
  {
    // A task that ignores cancellation (it catches and waits again) must not
    // hang shutdown for ever.
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait_for(lock, std::chrono::seconds(5),
                       [&] { return tasks_.empty(); });
  }
  for (auto& w : workers_) {
    w->work.reset();
    w->io.stop();
  }
  for (auto& t : threads_) t.join();
  std::vector<std::shared_ptr<detail::TaskControl>> stuck;
  {
    std::lock_guard lock(tasks_mu_);
    stuck.swap(tasks_);
  }
  // The threads are joined, so no worker can be resuming these tasks meanwhile.
  for (auto& t : stuck) t->abandon();
  for (auto& w : workers_) w->io.drop_pending();
}

// `ex` must not be null, as rethrow_exception requires.
bool Runtime::is_cancellation(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void Runtime::track(std::shared_ptr<detail::TaskControl> t) {
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(std::move(t));
}

void Runtime::untrack(detail::TaskControl* t) {
  std::lock_guard lock(tasks_mu_);
  auto it = std::find_if(tasks_.begin(), tasks_.end(),
                         [&](const auto& p) { return p.get() == t; });
  // A task already swapped out by the destructor is simply not found.
  if (it != tasks_.end()) tasks_.erase(it);
  if (tasks_.empty()) tasks_cv_.notify_all();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace core::quic
