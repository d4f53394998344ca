// A coroutine task for the studio's one event-loop thread, so that a chain
// of awaited operations reads in the order it runs. A task starts at once
// and runs until its first wait; whoever awaits it is resumed when it
// returns. A task whose owner lets go of it before it finished runs on to
// its end and then frees itself. Not thread-safe: every resumption happens
// on the thread that started the task (leaf operations post their
// completion there).
//
// Await named values, not temporaries: g++ 12 can destroy a temporary in a
// co_await expression twice.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace app::async {

template <class T>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  bool detached = false;

  std::suspend_never initial_suspend() noexcept { return {}; }
  // Errors are values here; an exception escaping a task is a bug.
  void unhandled_exception() noexcept { std::terminate(); }

  template <class Promise>
  struct Final {
    bool await_ready() noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      auto& p = h.promise();
      if (p.continuation) return p.continuation;
      if (p.detached) h.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
};

}  // namespace detail

namespace detail {

// What every task holds: its coroutine, which it frees when done or lets
// free itself when let go of before the end.
template <class Promise>
class TaskHandle {
 public:
  using Handle = std::coroutine_handle<Promise>;
  explicit TaskHandle(Handle h) : h_(h) {}
  TaskHandle(TaskHandle&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  TaskHandle& operator=(TaskHandle&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { release(); }

  bool done() const { return h_ && h_.done(); }
  bool await_ready() const noexcept { return h_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
  }

 protected:
  Handle h_;

 private:
  void release() {
    if (!h_) return;
    if (h_.done()) {
      h_.destroy();
    } else {
      h_.promise().detached = true;
    }
    h_ = {};
  }
};

template <class T>
struct ValuePromise;
struct VoidPromise : PromiseBase {
  Task<void> get_return_object();
  auto final_suspend() noexcept { return Final<VoidPromise>{}; }
  void return_void() {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task : public detail::TaskHandle<detail::ValuePromise<T>> {
 public:
  using promise_type = detail::ValuePromise<T>;
  using detail::TaskHandle<promise_type>::TaskHandle;

  // The result of a finished task.
  T& result() { return *this->h_.promise().value; }
  T await_resume() { return std::move(*this->h_.promise().value); }
};

template <>
class [[nodiscard]] Task<void> : public detail::TaskHandle<detail::VoidPromise> {
 public:
  using promise_type = detail::VoidPromise;
  using detail::TaskHandle<promise_type>::TaskHandle;
  void await_resume() {}
};

namespace detail {

template <class T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() {
    return Task<T>(std::coroutine_handle<ValuePromise>::from_promise(*this));
  }
  auto final_suspend() noexcept { return Final<ValuePromise>{}; }
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

inline Task<void> VoidPromise::get_return_object() {
  return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this));
}

}  // namespace detail

// Waits for a callback-style operation: `start` gets a function to call
// once with the result (on the task's thread). A completion that never
// comes leaves the awaiting task suspended.
template <class T>
class CallbackAwaiter {
 public:
  explicit CallbackAwaiter(std::function<void(std::function<void(T)>)> start)
      : start_(std::move(start)), state_(std::make_shared<State>()) {}

  bool await_ready() const noexcept { return false; }
  // A completion inside `start` does not suspend at all.
  bool await_suspend(std::coroutine_handle<> h) {
    auto state = state_;
    state->starting = true;
    start_([state](T value) {
      if (state->value) return;  // a second completion is ignored
      state->value.emplace(std::move(value));
      if (state->starting) return;
      if (auto w = std::exchange(state->waiter, {})) w.resume();
    });
    state->starting = false;
    if (state->value) return false;
    state->waiter = h;
    return true;
  }
  T await_resume() { return std::move(*state_->value); }

 private:
  struct State {
    std::optional<T> value;
    std::coroutine_handle<> waiter;
    bool starting = false;
  };
  std::function<void(std::function<void(T)>)> start_;
  std::shared_ptr<State> state_;
};

template <class T>
CallbackAwaiter<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
  return CallbackAwaiter<T>(std::move(start));
}

}  // namespace app::async
