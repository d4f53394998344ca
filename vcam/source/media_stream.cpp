/*
 * Holds each sample request back until shortly before a shared deadline, then moves the deadline
 * on by one frame interval, has the source build a sample and queues it as an event. The mutex
 * guards the state, the deadline and the references to source, descriptor, timer and queue;
 * methods copy what they need under it and do the slow work on those copies. Starting or resuming
 * sets the deadline to the current time, so the next sample goes out without a wait. Shutdown is
 * final: it moves the references out, and later calls answer MF_E_SHUTDOWN or do nothing.
 */
#include "vcam/source/media_stream.h"

#include "vcam/source/media_source.h"
#include "vcam/source/queue_forwarding.h"
#include "vcam/source/server_object_count.h"

namespace vantorelix::winmf {

using namespace platform::mf;
using platform::com::ComPtr;
using platform::com::E_NOINTERFACE;
using platform::com::E_POINTER;
using platform::com::failed;
using platform::com::IUnknown;
using platform::com::S_OK;

namespace {

// A consumer this far behind its deadline restarts the rhythm from now
// instead of receiving a burst.
constexpr std::int64_t kRestartAfterNs = 100'000'000;
// Requests closer than this to their deadline go at once; with a timer the
// wait ends this long before the deadline.
constexpr std::int64_t kMinWaitUs = 1'500;
// Must stay below kMinWaitUs so that the time given to the timer is positive: the shortest is
// 1,501 - 500 = 1,001 us.
constexpr std::int64_t kTimerLeadUs = 500;
// Bounds the timer wait only; the sleep used without a timer takes its length from the deadline
// alone.
constexpr std::uint32_t kMaxWaitMs = 50;
// Without a timer: sleep only when further out, and wake this early.
constexpr std::int64_t kMinSleepUs = 4'000;
// Must stay below kMinSleepUs for the same reason: the shortest sleep is 4,001 - 3,000 = 1,001 us.
constexpr std::int64_t kSleepLeadUs = 3'000;

// Clears the count so that a caller who ignores the error does not read a stale length.
HRESULT KsAnswer(std::uint32_t* bytes_returned) {
  if (bytes_returned) *bytes_returned = 0;
  return kKsNotFound;
}

}  // namespace

// The count starts at 1, so the caller owns the returned reference and gives it up with Release.
VantorelixMediaStream* VantorelixMediaStream::Create(
    VantorelixMediaSource* source, IMFStreamDescriptor* descriptor,
    std::shared_ptr<PacingClock> clock) {
  return new (std::nothrow)
      VantorelixMediaStream(source, descriptor, std::move(clock));
}

// The clock must not be null. clock_ is declared before timer_ and so is initialised first; the
// timer has to come from the member because the parameter has been moved from by then. A null
// timer is allowed and makes RequestSample sleep instead.
VantorelixMediaStream::VantorelixMediaStream(VantorelixMediaSource* source,
                                             IMFStreamDescriptor* descriptor,
                                             std::shared_ptr<PacingClock> clock)
    : clock_(std::move(clock)),
      timer_(clock_->CreateTimer()),
      source_(source),
      descriptor_(descriptor) {
  ServerObjectCount.fetch_add(1);
  // On failure the object still exists, with a null queue that the other methods check for.
  if (failed(MFCreateEventQueue(event_queue_.put()))) event_queue_.reset();
}

VantorelixMediaStream::~VantorelixMediaStream() {
  ServerObjectCount.fetch_sub(1);
}

// IUnknown is answered through the IMFMediaStream2 base, so every query for it yields the same
// pointer, as COM identity requires. IKsControl is a separate base with its own address and needs
// its own cast before the conversion to void*.
HRESULT VantorelixMediaStream::QueryInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  void* p = nullptr;
  if (iid == IUnknown::IID || iid == IMFMediaEventGenerator::IID ||
      iid == IMFMediaStream::IID || iid == IMFMediaStream2::IID)
    p = static_cast<IMFMediaStream2*>(this);
  else if (iid == IKsControl::IID)
    p = static_cast<IKsControl*>(this);
  *out = p;
  if (!p) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

std::uint32_t VantorelixMediaStream::AddRef() {
  return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The acquire-release order makes writes by threads that released earlier visible to the one that
// deletes.
std::uint32_t VantorelixMediaStream::Release() {
  std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    // Returns at once if the source has already shut the stream down; otherwise it shuts the queue
    // before the members go.
    ShutdownStream();
    delete this;
  }
  return left;
}

HRESULT VantorelixMediaStream::GetEvent(std::uint32_t flags,
                                        IMFMediaEvent** event) {
  // The lambda uses the queue it is handed, not event_queue_, which ShutdownStream may empty
  // meanwhile. GetEvent can block until an event arrives, so it must not run under the mutex.
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_,
      [&](IMFMediaEventQueue* q) { return q->GetEvent(flags, event); });
}

HRESULT VantorelixMediaStream::BeginGetEvent(IMFAsyncCallback* callback,
                                             IUnknown* state) {
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_,
      [&](IMFMediaEventQueue* q) { return q->BeginGetEvent(callback, state); });
}

HRESULT VantorelixMediaStream::EndGetEvent(IMFAsyncResult* result,
                                           IMFMediaEvent** event) {
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_,
      [&](IMFMediaEventQueue* q) { return q->EndGetEvent(result, event); });
}

HRESULT VantorelixMediaStream::QueueEvent(MediaEventType type,
                                          const GUID& extended_type,
                                          HRESULT status,
                                          const PropVariant* value) {
  return ForwardToQueue(
      mutex_, shutdown_, event_queue_, [&](IMFMediaEventQueue* q) {
        return q->QueueEventParamVar(type, extended_type, status, value);
      });
}

HRESULT VantorelixMediaStream::GetMediaSource(IMFMediaSource** out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (shutdown_ || !source_) return MF_E_SHUTDOWN;
  *out = static_cast<IMFMediaSourceEx*>(source_.get());
  // Counted under the mutex, so that ShutdownStream cannot drop the source between the check and
  // the AddRef. The caller releases it.
  source_->AddRef();
  return S_OK;
}

HRESULT VantorelixMediaStream::GetStreamDescriptor(IMFStreamDescriptor** out) {
  if (!out) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (shutdown_ || !descriptor_) return MF_E_SHUTDOWN;
  return descriptor_.copy_to(out);
}

HRESULT VantorelixMediaStream::RequestSample(IUnknown* token) {
  ComPtr<VantorelixMediaSource> source;
  ComPtr<IMFMediaEventQueue> q;
  std::int64_t deadline = 0;
  std::shared_ptr<PacingTimer> timer;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || !source_ || !event_queue_) return MF_E_SHUTDOWN;
    // Only the stopped state refuses; a paused stream still delivers samples on request.
    if (state_ == MF_STREAM_STATE_STOPPED) return MF_E_INVALIDREQUEST;
    // These copies keep the source, the queue and the timer alive through the wait even if
    // ShutdownStream clears the members.
    source = source_;
    q = event_queue_;
    deadline = deadline_ns_;
    timer = timer_;
  }

  const std::uint32_t fps = source->PacingFrameRate();
  // Rounds down: 30 fps gives 33,333 us and 60 fps 16,666 us. The rate must not be zero.
  const std::int64_t interval_us = 1'000'000 / fps;
  const std::int64_t now = clock_->NowNs();
  if (deadline > now) {
    // With the deadline 33,333 us away, the timer is set to 32,833 us; without a timer the sleep
    // is 30,333 us.
    const std::int64_t early_us = (deadline - now) / 1'000;
    if (early_us > kMinWaitUs) {
      if (timer) {
        // If the timer cannot be set, the request goes on without waiting.
        if (timer->SetRelative(early_us - kTimerLeadUs))
          timer->Wait(kMaxWaitMs);
      } else if (early_us > kMinSleepUs) {
        clock_->SleepUs(early_us - kSleepLeadUs);
      }
    }
  }

  {
    // The stream may have been shut down or restarted during the wait, so the flag and the
    // deadline are read afresh instead of using the earlier copy.
    std::lock_guard lock(mutex_);
    if (shutdown_) return MF_E_SHUTDOWN;
    // Normally the interval is added to the old deadline, not to the current time, so that waking
    // 500 us early does not shorten the rhythm: the next wait is simply 500 us longer.
    const std::int64_t now2 = clock_->NowNs();
    // The interval is in microseconds and the deadline in nanoseconds.
    if (deadline_ns_ == 0 || now2 - deadline_ns_ > kRestartAfterNs)
      deadline_ns_ = now2 + interval_us * 1'000;
    else
      deadline_ns_ += interval_us * 1'000;
  }

  ComPtr<IMFSample> sample;
  // The deadline has already moved, so a failed build uses up its interval and queues no event.
  HRESULT hr = source->BuildSample(sample.put());
  if (failed(hr)) return hr;
  // The token travels on the sample so that the requester can match it to its request.
  if (token) sample->SetUnknown(MFSampleExtension_Token, token);
  return q->QueueEventParamUnk(MEMediaSample, GUID_NULL, S_OK, sample.get());
}

HRESULT VantorelixMediaStream::SetStreamState(MF_STREAM_STATE state) {
  ComPtr<IMFMediaEventQueue> q;
  MF_STREAM_STATE old = 0;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || !event_queue_) return MF_E_SHUTDOWN;
    old = state_;
    state_ = state;
    // Done even if the stream was already running, although no event follows then.
    if (state == MF_STREAM_STATE_RUNNING) deadline_ns_ = clock_->NowNs();
    q = event_queue_;
  }
  if (state == old) return S_OK;
  if (state == MF_STREAM_STATE_RUNNING) {
    PropVariant now = PropVariant::from_i64(clock_->SystemTime100ns());
    return q->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, &now);
  }
  return q->QueueEventParamVar(
      state == MF_STREAM_STATE_PAUSED ? MEStreamPaused : MEStreamStopped,
      GUID_NULL, S_OK, nullptr);
}

HRESULT VantorelixMediaStream::GetStreamState(MF_STREAM_STATE* state) {
  if (!state) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (shutdown_) return MF_E_SHUTDOWN;
  *state = state_;
  return S_OK;
}

HRESULT VantorelixMediaStream::KsProperty(void*, std::uint32_t, void*,
                                          std::uint32_t,
                                          std::uint32_t* bytes_returned) {
  return KsAnswer(bytes_returned);
}
HRESULT VantorelixMediaStream::KsMethod(void*, std::uint32_t, void*,
                                        std::uint32_t,
                                        std::uint32_t* bytes_returned) {
  return KsAnswer(bytes_returned);
}
HRESULT VantorelixMediaStream::KsEvent(void*, std::uint32_t, void*,
                                       std::uint32_t,
                                       std::uint32_t* bytes_returned) {
  return KsAnswer(bytes_returned);
}

// Unlike SetStreamState, queues MEStreamStarted even when the stream is already running, so each
// start by the source gets its event.
HRESULT VantorelixMediaStream::StartStream(const PropVariant* start_position) {
  ComPtr<IMFMediaEventQueue> q;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || !event_queue_) return MF_E_SHUTDOWN;
    state_ = MF_STREAM_STATE_RUNNING;
    deadline_ns_ = clock_->NowNs();
    q = event_queue_;
  }
  PropVariant position = start_position && !start_position->empty()
                             ? *start_position
                             : PropVariant::from_i64(clock_->SystemTime100ns());
  return q->QueueEventParamVar(MEStreamStarted, GUID_NULL, S_OK, &position);
}

// Queues MEStreamStopped even if already stopped; after shutdown it does nothing.
void VantorelixMediaStream::StopStream() {
  ComPtr<IMFMediaEventQueue> q;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_ || !event_queue_) return;
    state_ = MF_STREAM_STATE_STOPPED;
    q = event_queue_;
  }
  q->QueueEventParamVar(MEStreamStopped, GUID_NULL, S_OK, nullptr);
}

void VantorelixMediaStream::ShutdownStream() {
  // These locals take over the references, so that whatever their release sets off runs without
  // the mutex. clock_ stays, because a request still in progress reads it.
  ComPtr<IMFMediaEventQueue> q;
  std::shared_ptr<PacingTimer> timer;
  ComPtr<IMFStreamDescriptor> descriptor;
  ComPtr<VantorelixMediaSource> source;
  {
    std::lock_guard lock(mutex_);
    if (shutdown_) return;
    shutdown_ = true;
    state_ = MF_STREAM_STATE_STOPPED;
    q = std::move(event_queue_);
    timer = std::move(timer_);
    descriptor = std::move(descriptor_);
    source = std::move(source_);
  }
  // A request still waiting on the timer keeps its own reference to it.
  timer.reset();
  if (q) q->Shutdown();
  // The source's last reference may go here, after the mutex is released.
}

}  // namespace vantorelix::winmf
