// Media types and the descriptors that list them: IMFMediaType,
// IMFMediaTypeHandler (the types of one stream and its current one),
// IMFStreamDescriptor and IMFPresentationDescriptor (the streams of a
// source and which of them are selected).
#pragma once

#include <cstdint>

#include "platform/mf/attributes.h"

namespace platform::mf {

struct IMFMediaType : IMFAttributes {
  static constexpr GUID IID = guid("44ae0fa8-ea31-4109-8d2e-4cae4997c555");
  virtual HRESULT GetMajorType(GUID* major) = 0;
  virtual HRESULT IsCompressedFormat(bool* compressed) = 0;
  // S_OK when both types hold the same items; otherwise S_FALSE with `flags`
  // telling which parts agree (MF_MEDIATYPE_EQUAL_*).
  virtual HRESULT IsEqual(IMFMediaType* other, std::uint32_t* flags) = 0;

 protected:
  ~IMFMediaType() = default;
};

struct IMFMediaTypeHandler : com::IUnknown {
  static constexpr GUID IID = guid("e93dcf6c-4b07-4e1e-8123-aa16ed6eadf5");
  // S_OK when `type` equals one of the listed types, else
  // MF_E_INVALIDMEDIATYPE. `closest`, when given, is set to null.
  virtual HRESULT IsMediaTypeSupported(IMFMediaType* type,
                                       IMFMediaType** closest) = 0;
  virtual HRESULT GetMediaTypeCount(std::uint32_t* count) = 0;
  virtual HRESULT GetMediaTypeByIndex(std::uint32_t index,
                                      IMFMediaType** type) = 0;
  virtual HRESULT SetCurrentMediaType(IMFMediaType* type) = 0;
  // MF_E_NOT_INITIALIZED while none is set.
  virtual HRESULT GetCurrentMediaType(IMFMediaType** type) = 0;
  virtual HRESULT GetMajorType(GUID* major) = 0;

 protected:
  ~IMFMediaTypeHandler() = default;
};

struct IMFStreamDescriptor : IMFAttributes {
  static constexpr GUID IID = guid("56c03d9c-9dbb-45f5-ab4b-d80f47c05938");
  virtual HRESULT GetStreamIdentifier(std::uint32_t* id) = 0;
  virtual HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) = 0;

 protected:
  ~IMFStreamDescriptor() = default;
};

struct IMFPresentationDescriptor : IMFAttributes {
  static constexpr GUID IID = guid("03cb2711-24d7-4db6-a17f-f3a7a479a536");
  virtual HRESULT GetStreamDescriptorCount(std::uint32_t* count) = 0;
  virtual HRESULT GetStreamDescriptorByIndex(
      std::uint32_t index, bool* selected,
      IMFStreamDescriptor** descriptor) = 0;
  virtual HRESULT SelectStream(std::uint32_t index) = 0;
  virtual HRESULT DeselectStream(std::uint32_t index) = 0;
  // A new descriptor with a copy of the attributes and the selection, over
  // the same stream descriptors.
  virtual HRESULT Clone(IMFPresentationDescriptor** out) = 0;

 protected:
  ~IMFPresentationDescriptor() = default;
};

HRESULT MFCreateMediaType(IMFMediaType** out);
// A stream descriptor listing `count` types (each referenced), no current
// type yet.
HRESULT MFCreateStreamDescriptor(std::uint32_t stream_id, std::uint32_t count,
                                 IMFMediaType* const* types,
                                 IMFStreamDescriptor** out);
// A presentation descriptor of `count` streams, none selected.
HRESULT MFCreatePresentationDescriptor(std::uint32_t count,
                                       IMFStreamDescriptor* const* streams,
                                       IMFPresentationDescriptor** out);

}  // namespace platform::mf
