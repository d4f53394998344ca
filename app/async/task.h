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

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    auto final_suspend() noexcept { return Final<promise_type>{}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  bool done() const { return h_ && h_.done(); }
  // The result of a finished task.
  T& result() { return *h_.promise().value; }

  bool await_ready() const noexcept { return h_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
  }
  T await_resume() { return std::move(*h_.promise().value); }

 private:
  template <class P>
  using Final = detail::PromiseBase::Final<P>;
  explicit Task(Handle h) : h_(h) {}
  void release() {
    if (!h_) return;
    if (h_.done()) {
      h_.destroy();
    } else {
      h_.promise().detached = true;
    }
    h_ = {};
  }
  Handle h_;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    auto final_suspend() noexcept { return Final<promise_type>{}; }
    void return_void() {}
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  bool done() const { return h_ && h_.done(); }
  bool await_ready() const noexcept { return h_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
  }
  void await_resume() {}

 private:
  template <class P>
  using Final = detail::PromiseBase::Final<P>;
  explicit Task(Handle h) : h_(h) {}
  void release() {
    if (!h_) return;
    if (h_.done()) {
      h_.destroy();
    } else {
      h_.promise().detached = true;
    }
    h_ = {};
  }
  Handle h_;
};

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
