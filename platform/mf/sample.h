// Samples and their memory: IMFMediaBuffer (a plain byte buffer), IMF2DBuffer
// (a picture buffer with a pitch), IMFSample (timed buffers with
// attributes) and IMFVideoSampleAllocatorEx (a pool of picture samples that
// return to it when their last reference goes).
#pragma once

#include <cstdint>

#include "platform/mf/attributes.h"
#include "platform/mf/media_type.h"

namespace platform::mf {

struct IMFMediaBuffer : com::IUnknown {
  static constexpr GUID IID = guid("045FA593-8799-42b8-BC8D-8968C6453507");
  // Locks may nest; each Lock is matched by one Unlock.
  virtual HRESULT Lock(std::uint8_t** buffer, std::uint32_t* max_length,
                       std::uint32_t* current_length) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(std::uint32_t* length) = 0;
  // E_INVALIDARG above the maximum length.
  virtual HRESULT SetCurrentLength(std::uint32_t length) = 0;
  virtual HRESULT GetMaxLength(std::uint32_t* length) = 0;

 protected:
  ~IMFMediaBuffer() = default;
};

struct IMF2DBuffer : com::IUnknown {
  static constexpr GUID IID = guid("7DC9D5F9-9ED9-44ec-9BBF-0600BB589FBB");
  virtual HRESULT Lock2D(std::uint8_t** scanline0, std::int32_t* pitch) = 0;
  virtual HRESULT Unlock2D() = 0;
  virtual HRESULT GetScanline0AndPitch(std::uint8_t** scanline0,
                                       std::int32_t* pitch) = 0;
  virtual HRESULT IsContiguousFormat(bool* contiguous) = 0;
  // Bytes of the picture without row padding.
  virtual HRESULT GetContiguousLength(std::uint32_t* length) = 0;
  virtual HRESULT ContiguousCopyTo(std::uint8_t* dest,
                                   std::uint32_t length) = 0;
  virtual HRESULT ContiguousCopyFrom(const std::uint8_t* src,
                                     std::uint32_t length) = 0;

 protected:
  ~IMF2DBuffer() = default;
};

struct IMF2DBuffer2 : IMF2DBuffer {
  static constexpr GUID IID = guid("33ae5ea6-4316-436f-8ddd-d73d22f829ec");
  // Locks as Lock2D and also tells where the buffer's memory starts and
  // how many bytes it holds, so that a writer can check that the picture
  // fits.
  virtual HRESULT Lock2DSize(std::uint8_t** scanline0, std::int32_t* pitch,
                             std::uint8_t** buffer_start,
                             std::uint32_t* buffer_length) = 0;

 protected:
  ~IMF2DBuffer2() = default;
};

struct IMFSample : IMFAttributes {
  static constexpr GUID IID = guid("c40a00f2-b93a-4d80-ae8c-5a1c634f58e4");
  // Times in 100-ns units; MF_E_NO_SAMPLE_TIMESTAMP / _DURATION until set.
  virtual HRESULT GetSampleTime(std::int64_t* time) = 0;
  virtual HRESULT SetSampleTime(std::int64_t time) = 0;
  virtual HRESULT GetSampleDuration(std::int64_t* duration) = 0;
  virtual HRESULT SetSampleDuration(std::int64_t duration) = 0;
  virtual HRESULT GetBufferCount(std::uint32_t* count) = 0;
  virtual HRESULT GetBufferByIndex(std::uint32_t index,
                                   IMFMediaBuffer** buffer) = 0;
  // The one buffer when there is one; a new buffer holding all of them
  // otherwise.
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;
  virtual HRESULT RemoveAllBuffers() = 0;
  virtual HRESULT GetTotalLength(std::uint32_t* length) = 0;

 protected:
  ~IMFSample() = default;
};

struct IMFVideoSampleAllocator : com::IUnknown {
  static constexpr GUID IID = guid("86cbc910-e533-4751-8e3b-f19b5b806a03");
  virtual HRESULT SetDirectXManager(com::IUnknown* manager) = 0;
  virtual HRESULT UninitializeSampleAllocator() = 0;
  virtual HRESULT InitializeSampleAllocator(std::uint32_t count,
                                            IMFMediaType* type) = 0;
  // MF_E_SAMPLEALLOCATOR_EMPTY while every sample is out;
  // MF_E_NOT_INITIALIZED before initialisation.
  virtual HRESULT AllocateSample(IMFSample** sample) = 0;

 protected:
  ~IMFVideoSampleAllocator() = default;
};

struct IMFVideoSampleAllocatorEx : IMFVideoSampleAllocator {
  static constexpr GUID IID = guid("545B3A48-3283-4F62-866F-A62D8F598F9F");
  // Pools up to `max_samples` NV12 samples of `type`'s frame size, the
  // first `initial_samples` made at once.
  virtual HRESULT InitializeSampleAllocatorEx(std::uint32_t initial_samples,
                                              std::uint32_t max_samples,
                                              IMFAttributes* attributes,
                                              IMFMediaType* type) = 0;

 protected:
  ~IMFVideoSampleAllocatorEx() = default;
};

HRESULT MFCreateMemoryBuffer(std::uint32_t max_length, IMFMediaBuffer** out);
// A top-down picture buffer of `width` × `height` in `fourcc` (FOURCC_NV12
// only; MF_E_INVALIDMEDIATYPE otherwise, E_INVALIDARG for a zero or odd
// size, or a bottom-up one). Rows are padded to a pitch of a multiple of 64
// bytes; a plain Lock of a padded buffer hands out a contiguous copy that
// Unlock writes back.
HRESULT MFCreate2DMediaBuffer(std::uint32_t width, std::uint32_t height,
                              std::uint32_t fourcc, bool bottom_up,
                              IMFMediaBuffer** out);
HRESULT MFCreateSample(IMFSample** out);
HRESULT MFCreateVideoSampleAllocatorEx(const GUID& iid, void** out);

// The system time in 100-ns units (the monotonic clock).
std::int64_t MFGetSystemTime();

}  // namespace platform::mf
