// A bounded multi-producer queue between runtime tasks, and a one-shot
// channel for a single value.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/common/expected.h"
#include "core/quic/runtime.h"
#include "core/quic/wait_list.h"

namespace core::quic {

enum class SendError {
  Full,    // try_send only: no room now
  Closed,  // the receiver is gone
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList readable;  // items arrived or the last sender left
  WaitList writable;  // room appeared or the receiver left
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end of a bounded queue. Copies count as separate senders; the
// queue closes for the receiver when the last one is destroyed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s)
      : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender (closing the queue if it was the last).
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->readable.notify_all();
    s_.reset();
  }

  // Queues `v` if there is room; never waits.
  Expected<void, SendError> try_send(T v) const {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return unexpected(SendError::Closed);
      if (s_->items.size() >= s_->capacity) return unexpected(SendError::Full);
      s_->items.push_back(std::move(v));
    }
    s_->readable.notify_all();
    return {};
  }

  // Queues `v`, waiting for room; fails only with Closed.
  Task<Expected<void, SendError>> send(T v) const {
    auto s = s_;
    for (;;) {
      std::uint64_t gen = s->writable.generation();
      {
        std::lock_guard lock(s->mu);
        if (!s->receiver_alive) co_return unexpected(SendError::Closed);
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(v));
          break;
        }
      }
      co_await s->writable.async_wait(gen, asio::use_awaitable);
    }
    s->readable.notify_all();
    co_return Expected<void, SendError>{};
  }

  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The one receiving end. Destroying it closes the queue for the senders.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s)
      : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Returns the next item, waiting while the queue is empty; nullopt once
  // it is empty and every sender is gone. Cancel-safe: a cancelled wait
  // takes nothing.
  Task<std::optional<T>> recv() const {
    auto s = s_;
    std::optional<T> out;
    for (;;) {
      std::uint64_t gen = s->readable.generation();
      {
        std::lock_guard lock(s->mu);
        if (!s->items.empty()) {
          out.emplace(std::move(s->items.front()));
          s->items.pop_front();
          break;
        }
        if (s->senders == 0) co_return std::nullopt;
      }
      co_await s->readable.async_wait(gen, asio::use_awaitable);
    }
    s->writable.notify_all();
    co_return out;
  }

  // Returns the next item if one is queued.
  std::optional<T> try_recv() const {
    std::optional<T> out;
    {
      std::lock_guard lock(s_->mu);
      if (s_->items.empty()) return out;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->writable.notify_all();
    return out;
  }

  // Refuses further sends; queued items are dropped.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      s_->items.clear();
    }
    s_->writable.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// Makes a queue with room for `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(
      capacity == 0 ? 1 : capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList ready;
};

}  // namespace detail

// Sends one value to its OneshotReceiver.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s)
      : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers `v`; returns false when the receiver is gone. Consumes the
  // sender.
  bool send(T v) {
    if (!s_) return false;
    bool ok;
    {
      std::lock_guard lock(s_->mu);
      ok = s_->receiver_alive;
      if (ok) s_->value.emplace(std::move(v));
      s_->sender_alive = false;
    }
    s_->ready.notify_all();
    s_.reset();
    return ok;
  }

 private:
  void drop() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_alive = false;
    }
    s_->ready.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s)
      : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
  }

  // Returns the value, or nullopt when the sender went without sending.
  Task<std::optional<T>> recv() const {
    auto s = s_;
    for (;;) {
      std::uint64_t gen = s->ready.generation();
      {
        std::lock_guard lock(s->mu);
        if (s->value) co_return std::move(s->value);
        if (!s->sender_alive) co_return std::nullopt;
      }
      co_await s->ready.async_wait(gen, asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace core::quic
