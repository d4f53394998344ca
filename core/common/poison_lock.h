// Locks that stay poisoned when a holder left by an exception mid-update.
// Each owner names its lock's message ("session lock poisoned") and decides
// what a poisoned lock yields; these types only keep the flag.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace core {

namespace detail {

// Marks `flag` poisoned when the guard is destroyed by stack unwinding.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(std::atomic<bool>* flag)
      : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(PoisonOnUnwind&& o) noexcept
      : flag_(std::exchange(o.flag_, nullptr)), exceptions_(o.exceptions_) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(PoisonOnUnwind&&) = delete;
  ~PoisonOnUnwind() {
    if (flag_ && std::uncaught_exceptions() > exceptions_)
      flag_->store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool>* flag_;
  int exceptions_;
};

}  // namespace detail

// A reader-writer lock around a `T`. A writer that leaves its guard by an
// exception poisons the lock for good; readers never poison it.
template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_lock<std::shared_mutex> l, const T* v)
        : lock_(std::move(l)), value_(v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::unique_lock<std::shared_mutex> l, T* v,
               std::atomic<bool>* flag)
        : lock_(std::move(l)), poison_(flag), value_(v) {}
    // Declared after the lock so the flag is set before the lock is released.
    std::unique_lock<std::shared_mutex> lock_;
    detail::PoisonOnUnwind poison_;
    T* value_;
  };

  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Returns a shared guard, or nullopt when the lock is poisoned.
  std::optional<ReadGuard> read() const {
    std::shared_lock l(mutex_);
    if (is_poisoned()) return std::nullopt;
    return ReadGuard(std::move(l), &value_);
  }

  // Returns an exclusive guard, or nullopt when the lock is poisoned.
  std::optional<WriteGuard> write() {
    std::unique_lock l(mutex_);
    if (is_poisoned()) return std::nullopt;
    return WriteGuard(std::move(l), &value_, &poisoned_);
  }

  // Returns an exclusive guard even when poisoned, for owners whose fallback
  // is to go on with the value as it stands.
  WriteGuard write_ignoring_poison() {
    std::unique_lock l(mutex_);
    return WriteGuard(std::move(l), &value_, &poisoned_);
  }

  bool is_poisoned() const {
    return poisoned_.load(std::memory_order_acquire);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// A mutex around a `T`; a holder that leaves by an exception poisons it.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(std::unique_lock<std::mutex> l, T* v, std::atomic<bool>* flag)
        : lock_(std::move(l)), poison_(flag), value_(v) {}
    std::unique_lock<std::mutex> lock_;
    detail::PoisonOnUnwind poison_;
    T* value_;
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Returns the guard, or nullopt when the lock is poisoned.
  std::optional<Guard> lock() {
    std::unique_lock l(mutex_);
    if (is_poisoned()) return std::nullopt;
    return Guard(std::move(l), &value_, &poisoned_);
  }

  Guard lock_ignoring_poison() {
    std::unique_lock l(mutex_);
    return Guard(std::move(l), &value_, &poisoned_);
  }

  bool is_poisoned() const {
    return poisoned_.load(std::memory_order_acquire);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace core
