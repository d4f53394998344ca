// Media events and the queue that hands them out: IMFMediaEvent, the
// asynchronous-call pair IMFAsyncCallback/IMFAsyncResult,
// IMFMediaEventGenerator (what sources and streams offer) and
// IMFMediaEventQueue, which answers a generator's four calls.
#pragma once

#include <cstdint>

#include "platform/mf/attributes.h"

namespace platform::mf {

struct IMFMediaEvent : IMFAttributes {
  static constexpr GUID IID = guid("df598932-f10c-4e39-bba2-c308f101daa3");
  virtual HRESULT GetType(MediaEventType* type) = 0;
  virtual HRESULT GetExtendedType(GUID* type) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT GetValue(PropVariant* value) = 0;

 protected:
  ~IMFMediaEvent() = default;
};

struct IMFAsyncResult : com::IUnknown {
  static constexpr GUID IID = guid("ac6b7889-0740-4d51-8619-905994a55cc6");
  virtual HRESULT GetState(com::IUnknown** state) = 0;
  virtual HRESULT GetStatus() = 0;
  virtual HRESULT SetStatus(HRESULT status) = 0;
  virtual HRESULT GetObject(com::IUnknown** object) = 0;
  virtual com::IUnknown* GetStateNoAddRef() = 0;

 protected:
  ~IMFAsyncResult() = default;
};

struct IMFAsyncCallback : com::IUnknown {
  static constexpr GUID IID = guid("a27003cf-2354-4f2a-8d6a-ab7cff15437e");
  virtual HRESULT GetParameters(std::uint32_t* flags, std::uint32_t* queue) = 0;
  // Called on the queue's own thread once the asynchronous call completes.
  virtual HRESULT Invoke(IMFAsyncResult* result) = 0;

 protected:
  ~IMFAsyncCallback() = default;
};

struct IMFMediaEventGenerator : com::IUnknown {
  static constexpr GUID IID = guid("2cd0bd52-bcd5-4b89-b62c-eadc0c031e7d");
  // Takes the next event; waits for one unless `flags` has
  // MF_EVENT_FLAG_NO_WAIT (then MF_E_NO_EVENTS_AVAILABLE).
  virtual HRESULT GetEvent(std::uint32_t flags, IMFMediaEvent** event) = 0;
  // Asks for the next event: `callback` is invoked once it is there (or
  // once the queue shuts down) and calls EndGetEvent with its result.
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback,
                                com::IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result,
                              IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEvent(MediaEventType type, const GUID& extended_type,
                             HRESULT status, const PropVariant* value) = 0;

 protected:
  ~IMFMediaEventGenerator() = default;
};

struct IMFMediaEventQueue : com::IUnknown {
  static constexpr GUID IID = guid("36f846fc-2256-48b6-b58e-e2b638316581");
  virtual HRESULT GetEvent(std::uint32_t flags, IMFMediaEvent** event) = 0;
  virtual HRESULT BeginGetEvent(IMFAsyncCallback* callback,
                                com::IUnknown* state) = 0;
  virtual HRESULT EndGetEvent(IMFAsyncResult* result,
                              IMFMediaEvent** event) = 0;
  virtual HRESULT QueueEvent(IMFMediaEvent* event) = 0;
  virtual HRESULT QueueEventParamVar(MediaEventType type,
                                     const GUID& extended_type, HRESULT status,
                                     const PropVariant* value) = 0;
  virtual HRESULT QueueEventParamUnk(MediaEventType type,
                                     const GUID& extended_type, HRESULT status,
                                     com::IUnknown* unknown) = 0;
  // Wakes a waiting GetEvent and completes a pending BeginGetEvent, both
  // with MF_E_SHUTDOWN, drops the queued events; every later call answers
  // MF_E_SHUTDOWN.
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFMediaEventQueue() = default;
};

HRESULT MFCreateMediaEvent(MediaEventType type, const GUID& extended_type,
                           HRESULT status, const PropVariant* value,
                           IMFMediaEvent** out);
// An event queue; only one reader at a time (a second waiting GetEvent or
// BeginGetEvent answers MF_E_MULTIPLE_SUBSCRIBERS or MF_E_MULTIPLE_BEGIN).
// Callbacks run on one thread the queue starts at its first BeginGetEvent.
HRESULT MFCreateEventQueue(IMFMediaEventQueue** out);

}  // namespace platform::mf
