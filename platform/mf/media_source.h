// The interfaces of a media source and its streams as a camera service
// drives them, and of the activation object that makes a source:
// IMFMediaSource(Ex), IMFMediaStream(2), IMFGetService, IKsControl,
// IMFSampleAllocatorControl, IMFActivate.
#pragma once

#include <cstdint>

#include "platform/mf/attributes.h"
#include "platform/mf/media_event.h"
#include "platform/mf/media_type.h"
#include "platform/mf/sample.h"

namespace platform::mf {

// A source is itself an event generator, so its events are read from the same object. An
// implementation can pass the reading calls on to an IMFMediaEventQueue; QueueEvent has other
// parameters there, and its match is QueueEventParamVar.
struct IMFMediaSource : IMFMediaEventGenerator {
  static constexpr GUID IID = guid("279a808d-aec7-40c8-9c6b-a6b492c78a66");
  virtual HRESULT GetCharacteristics(std::uint32_t* characteristics) = 0;
  virtual HRESULT CreatePresentationDescriptor(
      IMFPresentationDescriptor** descriptor) = 0;
  // `time_format` and `start_position` may be null.
  virtual HRESULT Start(IMFPresentationDescriptor* descriptor,
                        const GUID* time_format,
                        const PropVariant* start_position) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Pause() = 0;
  // If an IMFMediaEventQueue backs the source, it has to be shut down too: its blocked GetEvent
  // ends just for an event or its own shutdown.
  virtual HRESULT Shutdown() = 0;

 protected:
  // Protected and non-virtual: deleting through the interface does not compile, so an object's
  // life ends through Release.
  ~IMFMediaSource() = default;
};

struct IMFMediaSourceEx : IMFMediaSource {
  // Hides the IID of the base. QueryInterface has to answer both, or callers that know just
  // IMFMediaSource are refused.
  static constexpr GUID IID = guid("3C9B2EB9-86D5-4514-A394-F56664F9F0D8");
  virtual HRESULT GetSourceAttributes(IMFAttributes** attributes) = 0;
  virtual HRESULT GetStreamAttributes(std::uint32_t stream_id,
                                      IMFAttributes** attributes) = 0;
  // Typed as plain IUnknown, so this header needs no Direct3D declarations.
  virtual HRESULT SetD3DManager(com::IUnknown* manager) = 0;

 protected:
  ~IMFMediaSourceEx() = default;
};

struct IMFMediaStream : IMFMediaEventGenerator {
  static constexpr GUID IID = guid("D182108F-4EC6-443f-AA42-A71106EC825F");
  // If stream and source keep counted references to each other, neither count reaches zero until
  // one side lets go.
  virtual HRESULT GetMediaSource(IMFMediaSource** source) = 0;
  virtual HRESULT GetStreamDescriptor(IMFStreamDescriptor** descriptor) = 0;
  // Asks for one sample, delivered as an MEMediaSample event; `token` may
  // be null.
  virtual HRESULT RequestSample(com::IUnknown* token) = 0;

 protected:
  ~IMFMediaStream() = default;
};

// Stream states: 0 stopped, 1 paused, 2 running.
using MF_STREAM_STATE = std::uint32_t;
inline constexpr MF_STREAM_STATE MF_STREAM_STATE_STOPPED = 0;
inline constexpr MF_STREAM_STATE MF_STREAM_STATE_PAUSED = 1;
inline constexpr MF_STREAM_STATE MF_STREAM_STATE_RUNNING = 2;

struct IMFMediaStream2 : IMFMediaStream {
  static constexpr GUID IID = guid("C5BC37D6-75C7-46A1-A132-81B5F723C20F");
  // MF_STREAM_STATE is a plain integer alias, so SetStreamState(3) compiles; the range 0 to 2 must
  // be checked at run time.
  virtual HRESULT SetStreamState(MF_STREAM_STATE state) = 0;
  virtual HRESULT GetStreamState(MF_STREAM_STATE* state) = 0;

 protected:
  ~IMFMediaStream2() = default;
};

struct IMFGetService : com::IUnknown {
  static constexpr GUID IID = guid("fa993888-4383-415a-a930-dd472a8cf6f7");
  // The compiler cannot check out against iid, so the caller must make both name the same
  // interface.
  virtual HRESULT GetService(const GUID& service, const GUID& iid,
                             void** out) = 0;

 protected:
  ~IMFGetService() = default;
};

// Kernel-streaming property, method and event requests.
struct IKsControl : com::IUnknown {
  static constexpr GUID IID = guid("28F54685-06FD-11D2-B27A-00A0C9223196");
  // Buffers arrive untyped with their lengths in bytes, so an implementation has to compare a
  // length with the structure it expects before reading. The two calls below have the same shape.
  virtual HRESULT KsProperty(void* property, std::uint32_t property_length,
                             void* data, std::uint32_t data_length,
                             std::uint32_t* bytes_returned) = 0;
  virtual HRESULT KsMethod(void* method, std::uint32_t method_length,
                           void* data, std::uint32_t data_length,
                           std::uint32_t* bytes_returned) = 0;
  virtual HRESULT KsEvent(void* event, std::uint32_t event_length, void* data,
                          std::uint32_t data_length,
                          std::uint32_t* bytes_returned) = 0;

 protected:
  ~IKsControl() = default;
};

enum class MFSampleAllocatorUsage : std::uint32_t {
  MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
  MFSampleAllocatorUsage_UsesCustomAllocator = 1,
  MFSampleAllocatorUsage_DoesNotAllocate = 2,
};

struct IMFSampleAllocatorControl : com::IUnknown {
  static constexpr GUID IID = guid("DA62B958-3A38-4A97-BD27-149C640C0771");
  virtual HRESULT SetDefaultAllocator(std::uint32_t output_stream_id,
                                      com::IUnknown* allocator) = 0;
  virtual HRESULT GetAllocatorUsage(std::uint32_t output_stream_id,
                                    std::uint32_t* input_stream_id,
                                    MFSampleAllocatorUsage* usage) = 0;

 protected:
  ~IMFSampleAllocatorControl() = default;
};

// Carrying attributes itself, an activation object can be inspected before it has made a source.
// It can be built on AttributesImpl, as MediaEvent is.
struct IMFActivate : IMFAttributes {
  static constexpr GUID IID = guid("7FEE9E9A-4A89-47a6-899C-B6A53A70FB67");
  virtual HRESULT ActivateObject(const GUID& iid, void** out) = 0;
  // Neither this call nor DetachObject names an object, so the implementation must remember what
  // ActivateObject made.
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;

 protected:
  ~IMFActivate() = default;
};

}  // namespace platform::mf
