// A list of coroutines waiting for some state to change, woken together.
// The building block of the runtime's queues and of the connection's
// blocking operations.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace core::quic {

// Wakes every waiter when notify_all() runs. A waiter passes the generation
// it read together with the state it checked (both under the owner's lock);
// a notify that happened since completes its wait at once, so no wake-up is
// lost between the check and the wait.
//
// Thread-safe. A wait completes with no error when notified and with
// asio::error::operation_aborted when its cancellation slot fires. The
// waiting coroutine must run on a strand (Runtime::spawn gives each task
// one): completion and cancellation both run on the waiter's executor.
class WaitList {
 public:
  WaitList() : core_(std::make_shared<Core>()) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Returns the count of notify_all() calls so far.
  std::uint64_t generation() const {
    std::lock_guard lock(core_->mu);
    return core_->generation;
  }

  // Waits until the generation differs from `seen`.
  template <class Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [core = core_, seen](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          auto w = std::make_shared<WaiterImpl<H>>(std::move(handler));
          {
            std::lock_guard lock(core->mu);
            if (core->generation == seen) {
              w->arm_cancellation(core);
              core->waiters.push_back(w);
              return;
            }
          }
          w->fire({});
        },
        token);
  }

  // Wakes every current waiter.
  void notify_all() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(core_->mu);
      ++core_->generation;
      woken.swap(core_->waiters);
    }
    for (auto& w : woken) w->fire({});
  }

  // Returns true if someone waits now (a cheap hint for notifiers).
  bool has_waiters() const {
    std::lock_guard lock(core_->mu);
    return !core_->waiters.empty();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the completion to the waiter's executor; called once.
    virtual void fire(std::error_code ec) = 0;
  };
  struct Core {
    mutable std::mutex mu;
    std::uint64_t generation = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;

    // Returns true if `w` was still waiting (and is now removed).
    bool remove(const std::shared_ptr<Waiter>& w) {
      std::lock_guard lock(mu);
      auto it = std::find(waiters.begin(), waiters.end(), w);
      if (it == waiters.end()) return false;
      waiters.erase(it);
      return true;
    }
  };

  template <class H>
  struct WaiterImpl : Waiter, std::enable_shared_from_this<WaiterImpl<H>> {
    using Executor = asio::associated_executor_t<H, asio::system_executor>;
    explicit WaiterImpl(H h)
        : handler(std::move(h)),
          work(asio::get_associated_executor(handler,
                                             asio::system_executor())) {}

    void arm_cancellation(const std::shared_ptr<Core>& core) {
      slot = asio::get_associated_cancellation_slot(handler);
      if (!slot.is_connected()) return;
      std::weak_ptr<WaiterImpl> weak = this->shared_from_this();
      std::weak_ptr<Core> weak_core = core;
      slot.assign([weak, weak_core](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal |
                     asio::cancellation_type::partial |
                     asio::cancellation_type::total)) ==
            asio::cancellation_type::none)
          return;
        auto self = weak.lock();
        auto c = weak_core.lock();
        if (!self || !c) return;
        if (c->remove(self)) self->fire(asio::error::operation_aborted);
      });
    }

    void fire(std::error_code ec) override {
      auto ex = work.get_executor();
      asio::post(ex, [self = this->shared_from_this(), ec]() mutable {
        // Runs on the waiter's strand, where its cancellation is emitted,
        // so clearing the slot here cannot race with that emission.
        if (self->slot.is_connected()) self->slot.clear();
        H h = std::move(self->handler);
        self->work.reset();
        std::move(h)(ec);
      });
    }

    H handler;
    asio::executor_work_guard<Executor> work;
    asio::cancellation_slot slot;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace core::quic
