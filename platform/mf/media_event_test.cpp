/*
 * Drives the event queue through both reading styles with real threads. Collector is the callback:
 * the queue's thread calls its Invoke, which ends the request, records the outcome and asks for
 * the next event, while the test thread blocks in wait_for until enough outcomes are in. The tests
 * cover blocking reads, ordered delivery, shutdown and releasing a queue with a request pending.
 */
#include "platform/mf/media_event.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::mf {
namespace {

using com::ComPtr;
using com::S_OK;

ComPtr<IMFMediaEventQueue> make_queue() {
  ComPtr<IMFMediaEventQueue> q;
  EXPECT_EQ(MFCreateEventQueue(q.put()), S_OK);
  return q;
}

MediaEventType type_of(IMFMediaEvent* e) {
  MediaEventType t = MEUnknown;
  e->GetType(&t);
  return t;
}

// Collects the events its Invoke ends, asking for the next one each time.
class Collector final : public IMFAsyncCallback {
 public:
  // The object starts with one reference, owned by the test and given up with Release, so it must
  // be created with new.
  explicit Collector(IMFMediaEventQueue* q) : queue_(q) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    *out =
        (iid == IUnknown::IID || iid == IMFAsyncCallback::IID) ? this : nullptr;
    if (!*out) return com::E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetParameters(std::uint32_t*, std::uint32_t*) override {
    return com::E_NOTIMPL;
  }
  HRESULT Invoke(IMFAsyncResult* result) override {
    ComPtr<IMFMediaEvent> ev;
    HRESULT hr = queue_->EndGetEvent(result, ev.put());
    // Held while all three vectors are filled, so wait_for cannot see a new result before its type
    // and thread are stored.
    std::lock_guard lock(mutex_);
    results.push_back(hr);
    if (com::succeeded(hr)) {
      types.push_back(type_of(ev.get()));
      threads.push_back(std::this_thread::get_id());
      // BeginGetEvent just stores the request and leaves Invoke to the queue's thread, so calling
      // it with mutex_ held does not re-enter. After a failed result no request is made and the
      // chain ends.
      queue_->BeginGetEvent(this, nullptr);
    }
    cv_.notify_all();
    return S_OK;
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Failures count too: three events and the shutdown make four.
    cv_.wait(lock, [&] { return results.size() >= n; });
  }

  std::vector<HRESULT> results;
  std::vector<MediaEventType> types;
  std::vector<std::thread::id> threads;

 private:
  std::atomic<std::uint32_t> refs_{1};
  ComPtr<IMFMediaEventQueue> queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

TEST(EventQueueTest, GetEventWaitsUnlessToldNotTo) {
  auto q = make_queue();
  ComPtr<IMFMediaEvent> ev;
  EXPECT_EQ(q->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.put()),
            MF_E_NO_EVENTS_AVAILABLE);
  std::thread producer([&] {
    PropVariant v = PropVariant::from_i64(42);
    q->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, &v);
  });
  ASSERT_EQ(q->GetEvent(0, ev.put()), S_OK);
  producer.join();
  EXPECT_EQ(type_of(ev.get()), MEStreamStarted);
  PropVariant v;
  ev->GetValue(&v);
  EXPECT_EQ(v, PropVariant::from_i64(42));
}

TEST(EventQueueTest, BeginGetEventDeliversInOrderOnTheQueueThread) {
  auto q = make_queue();
  auto* c = new Collector(q.get());
  ASSERT_EQ(q->BeginGetEvent(c, nullptr), S_OK);
  EXPECT_EQ(q->BeginGetEvent(c, nullptr), MF_E_MULTIPLE_BEGIN);
  ComPtr<IMFMediaEvent> ev;
  // A registered callback counts as the reader, so even a non-waiting read is refused.
  EXPECT_EQ(q->GetEvent(MF_EVENT_FLAG_NO_WAIT, ev.put()),
            MF_E_MULTIPLE_SUBSCRIBERS);
  for (MediaEventType t : {MENewStream, MEStreamStarted, MESourceStarted})
    q->QueueEventParamVar(t, GUID_NULL, S_OK, nullptr);
  c->wait_for(3);
  EXPECT_EQ(c->types, (std::vector<MediaEventType>{MENewStream, MEStreamStarted,
                                                   MESourceStarted}));
  EXPECT_NE(c->threads[0], std::this_thread::get_id());
  // Shutting down completes the pending request with MF_E_SHUTDOWN.
  ASSERT_EQ(q->Shutdown(), S_OK);
  c->wait_for(4);
  EXPECT_EQ(c->results.back(), MF_E_SHUTDOWN);
  EXPECT_EQ(q->QueueEventParamVar(MEError, GUID_NULL, S_OK, nullptr),
            MF_E_SHUTDOWN);
  // The queue's thread may still hold the collector, so the last references to it and to the queue
  // can drop there; the queue's destructor then detaches the thread.
  c->Release();
}

TEST(EventQueueTest, ShutdownWakesAWaitingReader) {
  auto q = make_queue();
  HRESULT got = S_OK;
  std::thread reader([&] {
    ComPtr<IMFMediaEvent> ev;
    got = q->GetEvent(0, ev.put());
  });
  // The reader may or may not be waiting yet; either way it must end.
  q->Shutdown();
  reader.join();
  EXPECT_EQ(got, MF_E_SHUTDOWN);
}

TEST(EventQueueTest, ReleasedWithACallbackPendingEndsCleanly) {
  // With a null queue, Invoke would dereference null, so the pending callback has to be dropped
  // uninvoked.
  auto* c = new Collector(nullptr);
  {
    auto q = make_queue();
    ASSERT_EQ(q->BeginGetEvent(c, nullptr), S_OK);
  }
  c->Release();
}

}  // namespace
}  // namespace platform::mf
