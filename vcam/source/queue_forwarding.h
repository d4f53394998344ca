// The event-generator calls of the source and its stream go to their event
// queue the same way: a reference taken under the object's mutex, the call
// made without it, so that a waiting GetEvent never holds the mutex.
#pragma once

#include <mutex>

#include "platform/com/com_ptr.h"
#include "platform/mf/media_event.h"

namespace vantorelix::winmf {

// Returns `call(queue)`, or MF_E_SHUTDOWN when `shutdown` is set or there is
// no queue; `shutdown` and `queue` are read under `mutex`.
template <class Call>
platform::com::HRESULT ForwardToQueue(
    std::mutex& mutex, const bool& shutdown,
    const platform::com::ComPtr<platform::mf::IMFMediaEventQueue>& queue,
    Call call) {
  platform::com::ComPtr<platform::mf::IMFMediaEventQueue> q;
  {
    std::lock_guard lock(mutex);
    if (shutdown || !queue) return platform::mf::MF_E_SHUTDOWN;
    q = queue;
  }
  return call(q.get());
}

}  // namespace vantorelix::winmf
