/*
 * Builds media events and the queue that passes them from producers to one reader at a time. The
 * lock, events, pending callback and flags live in a shared QueueState, held by both EventQueue
 * and its worker thread. A reader either blocks in GetEvent or registers through BeginGetEvent;
 * then the worker pairs the callback with the oldest event in an EventResult, and EndGetEvent
 * takes the event out. A registration serves one event, so the callback must register again for
 * the next. Shutdown ends both kinds of waiting.
 */
#include "platform/mf/media_event.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/common/contain.h"
#include "platform/com/ref_counted.h"

namespace platform::mf {

using com::ComPtr;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::IUnknown;
using com::S_OK;

namespace {

// An event is an attribute store plus four payload fields fixed at construction. Those are const,
// so the getters read them without a lock.
class MediaEvent final : public AttributesImpl<IMFMediaEvent> {
 public:
  MediaEvent(MediaEventType type, const GUID& ext, HRESULT status,
             PropVariant value)
      : type_(type), ext_(ext), status_(status), value_(std::move(value)) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = attributes_interface(iid);
    if (iid == IMFMediaEvent::IID) p = static_cast<IMFMediaEvent*>(this);
    *out = p;
    if (!p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  HRESULT GetType(MediaEventType* type) override {
    if (!type) return E_POINTER;
    *type = type_;
    return S_OK;
  }
  HRESULT GetExtendedType(GUID* type) override {
    if (!type) return E_POINTER;
    *type = ext_;
    return S_OK;
  }
  HRESULT GetStatus(HRESULT* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT GetValue(PropVariant* value) override {
    if (!value) return E_POINTER;
    *value = value_;
    return S_OK;
  }

 private:
  const MediaEventType type_;
  const GUID ext_;
  const HRESULT status_;
  const PropVariant value_;
};

// The result a queue hands its callback; carries the event taken for it.
struct IEventResult : IMFAsyncResult {
  static constexpr GUID IID = guid("7d1f3b52-0c4e-4b8a-9f61-5a2e6c0d9b17");
  // queue_state is just an address to compare with the owner; it is not dereferenced, so a result
  // may outlive its queue.
  virtual ComPtr<IMFMediaEvent> take_event(const void* queue_state) = 0;

 protected:
  ~IEventResult() = default;
};

class EventResult final : public com::RefCounted<IEventResult> {
 public:
  EventResult(ComPtr<IUnknown> state, const void* owner,
              ComPtr<IMFMediaEvent> event, HRESULT status)
      : state_(std::move(state)),
        owner_(owner),
        event_(std::move(event)),
        status_(status) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    if (iid == IUnknown::IID || iid == IMFAsyncResult::IID ||
        iid == IEventResult::IID)
      p = this;
    return Answer(p, out);
  }
  HRESULT GetState(IUnknown** state) override {
    if (!state) return E_POINTER;
    if (!state_) return E_POINTER;
    return state_.copy_to(state);
  }
  HRESULT GetStatus() override { return status_; }
  HRESULT SetStatus(HRESULT status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT GetObject(IUnknown** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    return E_POINTER;
  }
  IUnknown* GetStateNoAddRef() override { return state_.get(); }

  ComPtr<IMFMediaEvent> take_event(const void* queue_state) override {
    // Under the lock, two simultaneous EndGetEvent calls cannot both take the event. Another
    // queue's address is turned away first and leaves the event for its real owner.
    std::lock_guard lock(mutex_);
    if (queue_state != owner_) return {};
    return std::move(event_);
  }

 private:
  const ComPtr<IUnknown> state_;
  const void* const owner_;
  std::mutex mutex_;
  ComPtr<IMFMediaEvent> event_;
  std::atomic<HRESULT> status_;
};

// The queue's state, shared with its callback thread so that the thread
// outlives an object released inside a callback.
struct QueueState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<ComPtr<IMFMediaEvent>> events;
  bool shutdown = false;
  bool waiting_get = false;  // a blocking GetEvent is waiting
  ComPtr<IMFAsyncCallback> callback;
  ComPtr<IUnknown> callback_state;
  bool thread_started = false;
  bool thread_exit = false;

  // Runs callbacks until told to exit.
  void run() {
    std::unique_lock lock(mutex);
    while (true) {
      // Shutdown also satisfies the wait, so a request on an empty queue still completes. Events
      // without a callback do not; they stay for GetEvent or a later registration.
      cv.wait(lock, [this] {
        return thread_exit || (callback && (!events.empty() || shutdown));
      });
      if (!callback) return;  // exiting with nothing pending
      // Emptying the slot before Invoke lets the callback call BeginGetEvent from inside, which
      // would otherwise get MF_E_MULTIPLE_BEGIN.
      ComPtr<IMFAsyncCallback> cb = std::move(callback);
      ComPtr<IUnknown> st = std::move(callback_state);
      ComPtr<IMFMediaEvent> ev;
      HRESULT status = MF_E_SHUTDOWN;
      if (!shutdown && !events.empty()) {
        ev = std::move(events.front());
        events.pop_front();
        status = S_OK;
      }
      // A callback may call BeginGetEvent from Invoke, which locks this non-recursive mutex, so
      // holding it here would deadlock.
      lock.unlock();
      // Passing this as owner gives the same address that EndGetEvent passes from state_.get(),
      // which is how a result is matched to its queue.
      auto* result =
          new EventResult(std::move(st), this, std::move(ev), status);
      cb->Invoke(result);
      result->Release();
      // Dropping the callback may release the last reference to the queue, whose destructor takes
      // this mutex, so it has to happen before locking again.
      cb.reset();
      lock.lock();
      if (thread_exit && !callback) return;
    }
  }
};

class EventQueue final : public com::RefCounted<IMFMediaEventQueue> {
 public:
  EventQueue() : state_(std::make_shared<QueueState>()) {}
  ~EventQueue() {
    // A callback still pending is dropped, not invoked: it would call back
    // into this queue.
    ComPtr<IMFAsyncCallback> dropped;
    // Declared outside the locked block, so the references go after the mutex is free and foreign
    // destructors do not run under it.
    ComPtr<IUnknown> dropped_state;
    {
      std::lock_guard lock(state_->mutex);
      state_->shutdown = true;
      state_->thread_exit = true;
      dropped = std::move(state_->callback);
      dropped_state = std::move(state_->callback_state);
    }
    state_->cv.notify_all();
    if (thread_.joinable()) {
      // Released inside one of its own callbacks: the thread finishes alone.
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
  }

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    if (iid == IUnknown::IID || iid == IMFMediaEventQueue::IID) p = this;
    return Answer(p, out);
  }

  HRESULT GetEvent(std::uint32_t flags, IMFMediaEvent** event) override {
    if (!event) return E_POINTER;
    *event = nullptr;
    QueueState& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.shutdown) return MF_E_SHUTDOWN;
    if (s.callback || s.waiting_get) return MF_E_MULTIPLE_SUBSCRIBERS;
    if (s.events.empty()) {
      if (flags & MF_EVENT_FLAG_NO_WAIT) return MF_E_NO_EVENTS_AVAILABLE;
      // The wait gives up the mutex, so this flag is what makes other readers fail meanwhile.
      s.waiting_get = true;
      s.cv.wait(lock, [&s] { return s.shutdown || !s.events.empty(); });
      s.waiting_get = false;
      // Shutdown wins even if an event arrived before the waiter woke.
      if (s.shutdown) return MF_E_SHUTDOWN;
    }
    *event = s.events.front().detach();
    s.events.pop_front();
    return S_OK;
  }

  HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
    if (!callback) return E_POINTER;
    QueueState& s = *state_;
    {
      std::lock_guard lock(s.mutex);
      if (s.shutdown) return MF_E_SHUTDOWN;
      if (s.callback) return MF_E_MULTIPLE_BEGIN;
      if (s.waiting_get) return MF_E_MULTIPLE_SUBSCRIBERS;
      s.callback = ComPtr<IMFAsyncCallback>(callback);
      s.callback_state = ComPtr<IUnknown>(state);
      // One thread serves the queue for its lifetime. It starts while the mutex is held, so run()
      // sees the state after the request is stored; its copy of state_ keeps that state alive
      // after a detach.
      if (!s.thread_started) {
        s.thread_started = true;
        // Nothing a callback throws ends the process.
        thread_ = std::thread([keep = state_] { core::contain([&] { keep->run(); }); });
      }
    }
    s.cv.notify_all();
    return S_OK;
  }

  HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
    if (!result || !event) return E_POINTER;
    *event = nullptr;
    ComPtr<IEventResult> mine;
    if (com::failed(result->QueryInterface(IEventResult::IID, mine.put_void())))
      return com::E_INVALIDARG;
    // Checked before the event: a shutdown result carries none, and the caller should see
    // MF_E_SHUTDOWN rather than E_INVALIDARG.
    if (com::failed(result->GetStatus())) return result->GetStatus();
    ComPtr<IMFMediaEvent> ev = mine->take_event(state_.get());
    if (!ev) return com::E_INVALIDARG;
    *event = ev.detach();
    return S_OK;
  }

  HRESULT QueueEvent(IMFMediaEvent* event) override {
    if (!event) return E_POINTER;
    QueueState& s = *state_;
    {
      std::lock_guard lock(s.mutex);
      if (s.shutdown) return MF_E_SHUTDOWN;
      s.events.emplace_back(event);
    }
    // Wakes all because the worker and a blocked GetEvent share one condition variable; with
    // notify_one, an idle worker without a callback could swallow the signal.
    s.cv.notify_all();
    return S_OK;
  }

  HRESULT QueueEventParamVar(MediaEventType type, const GUID& ext,
                             HRESULT status,
                             const PropVariant* value) override {
    ComPtr<IMFMediaEvent> ev;
    HRESULT hr = MFCreateMediaEvent(type, ext, status, value, ev.put());
    if (com::failed(hr)) return hr;
    return QueueEvent(ev.get());
  }

  HRESULT QueueEventParamUnk(MediaEventType type, const GUID& ext,
                             HRESULT status, IUnknown* unknown) override {
    PropVariant v = PropVariant::from_unknown(unknown);
    return QueueEventParamVar(type, ext, status, &v);
  }

  HRESULT Shutdown() override {
    QueueState& s = *state_;
    // Holds the events past the locked block, so their releases run without the mutex.
    std::deque<ComPtr<IMFMediaEvent>> dropped;
    {
      std::lock_guard lock(s.mutex);
      // The callback stays registered, unlike in the destructor, so the worker still invokes it
      // with MF_E_SHUTDOWN.
      s.shutdown = true;
      dropped.swap(s.events);
    }
    s.cv.notify_all();
    return S_OK;
  }

 private:
  std::shared_ptr<QueueState> state_;
  std::thread thread_;
};

}  // namespace

HRESULT MFCreateMediaEvent(MediaEventType type, const GUID& extended_type,
                           HRESULT status, const PropVariant* value,
                           IMFMediaEvent** out) {
  // A null value becomes a default-constructed PropVariant.
  if (!out) return E_POINTER;
  *out = new (std::nothrow)
      MediaEvent(type, extended_type, status, value ? *value : PropVariant{});
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateEventQueue(IMFMediaEventQueue** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) EventQueue();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::mf
