/*
 * Implements media types as attribute stores and chains them into descriptors: a type handler
 * holds a stream's types, a stream descriptor holds the handler, and a presentation descriptor
 * holds the streams with a selected flag for each. The create functions at the end check their
 * input, take references to the passed objects and build lists that stay fixed from then on. What
 * still changes, besides attributes, is the handler's current type and the selection flags, both
 * behind a mutex. Support checks go through IsEqual, so types match by content and not by
 * identity.
 */
#include "platform/mf/media_type.h"

#include <mutex>
#include <vector>

#include "platform/com/ref_counted.h"

namespace platform::mf {

using com::ComPtr;
using com::E_INVALIDARG;
using com::E_NOINTERFACE;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::S_FALSE;
using com::S_OK;

namespace {

// Ends a QueryInterface: a null `p` leaves null in `*out` and gives E_NOINTERFACE, otherwise the
// caller gets one new reference. The count is raised through `self` because `p` is a bare void
// pointer.
template <class Iface>
HRESULT answer(void* p, Iface* self, void** out) {
  *out = p;
  if (!p) return E_NOINTERFACE;
  self->AddRef();
  return S_OK;
}

class MediaType final : public AttributesImpl<IMFMediaType> {
 public:
  MediaType() : AttributesImpl(16) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = attributes_interface(iid);
    if (iid == IMFMediaType::IID) p = static_cast<IMFMediaType*>(this);
    return answer(p, this, out);
  }
  HRESULT GetMajorType(GUID* major) override {
    return GetGUID(MF_MT_MAJOR_TYPE, major);
  }
  HRESULT IsCompressedFormat(bool* compressed) override {
    if (!compressed) return E_POINTER;
    // A missing attribute counts like zero, so a type reads as compressed until someone sets
    // MF_MT_ALL_SAMPLES_INDEPENDENT to a non-zero value.
    std::uint32_t independent = 0;
    *compressed =
        com::failed(GetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, &independent)) ||
        independent == 0;
    return S_OK;
  }
  // Two NV12 types that differ in frame size alone give 1 | 2 = 3 and S_FALSE; with identical
  // items the result is 1 | 2 | 4 | 8 = 15 and S_OK. The two data flags go up together because the
  // stores are compared as a whole.
  HRESULT IsEqual(IMFMediaType* other, std::uint32_t* flags) override {
    if (!other || !flags) return E_POINTER;
    *flags = 0;
    GUID a, b;
    // Both reads must succeed before the values are compared, so an attribute missing on either
    // side, or on both, leaves its flag clear.
    bool major_ok = com::succeeded(GetGUID(MF_MT_MAJOR_TYPE, &a)) &&
                    com::succeeded(other->GetGUID(MF_MT_MAJOR_TYPE, &b)) &&
                    a == b;
    if (major_ok) *flags |= MF_MEDIATYPE_EQUAL_MAJOR_TYPES;
    bool sub_ok = com::succeeded(GetGUID(MF_MT_SUBTYPE, &a)) &&
                  com::succeeded(other->GetGUID(MF_MT_SUBTYPE, &b)) && a == b;
    if (sub_ok) *flags |= MF_MEDIATYPE_EQUAL_FORMAT_TYPES;
    bool same = false;
    Compare(other, MF_ATTRIBUTES_MATCH_TYPE::MF_ATTRIBUTES_MATCH_ALL_ITEMS,
            &same);
    if (same)
      *flags |=
          MF_MEDIATYPE_EQUAL_FORMAT_DATA | MF_MEDIATYPE_EQUAL_FORMAT_USER_DATA;
    return same ? S_OK : S_FALSE;
  }
};

class TypeHandler final : public com::RefCounted<IMFMediaTypeHandler> {
 public:
  explicit TypeHandler(std::vector<ComPtr<IMFMediaType>> types)
      : types_(std::move(types)) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    if (iid == IUnknown::IID || iid == IMFMediaTypeHandler::IID) p = this;
    return answer(p, this, out);
  }

  HRESULT IsMediaTypeSupported(IMFMediaType* type,
                               IMFMediaType** closest) override {
    if (!type) return E_POINTER;
    if (closest) *closest = nullptr;
    for (const auto& t : types_) {
      std::uint32_t flags = 0;
      // IsEqual answers a partial match with S_FALSE, which is also a success code, so the test
      // must be against S_OK itself and not com::succeeded.
      if (t->IsEqual(type, &flags) == S_OK) return S_OK;
    }
    return MF_E_INVALIDMEDIATYPE;
  }
  HRESULT GetMediaTypeCount(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<std::uint32_t>(types_.size());
    return S_OK;
  }
  HRESULT GetMediaTypeByIndex(std::uint32_t index,
                              IMFMediaType** type) override {
    if (!type) return E_POINTER;
    if (index >= types_.size()) return MF_E_INVALIDINDEX;
    return types_[index].copy_to(type);
  }
  HRESULT SetCurrentMediaType(IMFMediaType* type) override {
    if (!type) return E_POINTER;
    // `held` is declared before the lock and so destroyed after the unlock: the previous type,
    // swapped into it, is released outside the mutex.
    ComPtr<IMFMediaType> held(type);
    std::lock_guard lock(mutex_);
    current_.swap(held);
    return S_OK;
  }
  HRESULT GetCurrentMediaType(IMFMediaType** type) override {
    if (!type) return E_POINTER;
    std::lock_guard lock(mutex_);
    if (!current_) return MF_E_NOT_INITIALIZED;
    return current_.copy_to(type);
  }
  HRESULT GetMajorType(GUID* major) override {
    if (!major) return E_POINTER;
    // The first listed type answers for the stream, whatever the current type is; with an empty
    // list there is none to ask.
    if (types_.empty()) return MF_E_NOT_INITIALIZED;
    return types_.front()->GetMajorType(major);
  }

 private:
  // Const after construction, which is why the list is read without mutex_; current_ is what needs
  // it.
  const std::vector<ComPtr<IMFMediaType>> types_;
  std::mutex mutex_;
  ComPtr<IMFMediaType> current_;
};

class StreamDescriptor final : public AttributesImpl<IMFStreamDescriptor> {
 public:
  StreamDescriptor(std::uint32_t id, ComPtr<IMFMediaTypeHandler> handler)
      : AttributesImpl(8), id_(id), handler_(std::move(handler)) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = attributes_interface(iid);
    if (iid == IMFStreamDescriptor::IID)
      p = static_cast<IMFStreamDescriptor*>(this);
    return answer(p, this, out);
  }
  HRESULT GetStreamIdentifier(std::uint32_t* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  HRESULT GetMediaTypeHandler(IMFMediaTypeHandler** handler) override {
    return handler_.copy_to(handler);
  }

 private:
  const std::uint32_t id_;
  const ComPtr<IMFMediaTypeHandler> handler_;
};

class PresentationDescriptor final
    : public AttributesImpl<IMFPresentationDescriptor> {
 public:
  explicit PresentationDescriptor(std::vector<ComPtr<IMFStreamDescriptor>> s)
      : streams_(std::move(s)), selected_(streams_.size(), false) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = attributes_interface(iid);
    if (iid == IMFPresentationDescriptor::IID)
      p = static_cast<IMFPresentationDescriptor*>(this);
    return answer(p, this, out);
  }
  HRESULT GetStreamDescriptorCount(std::uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<std::uint32_t>(streams_.size());
    return S_OK;
  }
  HRESULT GetStreamDescriptorByIndex(
      std::uint32_t index, bool* selected,
      IMFStreamDescriptor** descriptor) override {
    if (!selected || !descriptor) return E_POINTER;
    if (index >= streams_.size()) return E_INVALIDARG;
    {
      std::lock_guard lock(mutex_);
      *selected = selected_[index];
    }
    return streams_[index].copy_to(descriptor);
  }
  HRESULT SelectStream(std::uint32_t index) override {
    return set_selected(index, true);
  }
  HRESULT DeselectStream(std::uint32_t index) override {
    return set_selected(index, false);
  }
  HRESULT Clone(IMFPresentationDescriptor** out) override {
    if (!out) return E_POINTER;
    auto* c = new (std::nothrow) PresentationDescriptor(streams_);
    if (!c) return E_OUTOFMEMORY;
    {
      std::lock_guard lock(mutex_);
      // No other thread knows `c` yet, so its own mutex can stay unlocked; ours keeps a
      // SelectStream from changing the flags during the copy.
      c->selected_ = selected_;
    }
    HRESULT hr = CopyAllItems(c);
    // Until `*out` is set this method is the clone's sole owner, so a failed copy of the
    // attributes has to release it here.
    if (com::failed(hr)) {
      c->Release();
      return hr;
    }
    *out = c;
    return S_OK;
  }

 private:
  HRESULT set_selected(std::uint32_t index, bool on) {
    if (index >= streams_.size()) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    selected_[index] = on;
    return S_OK;
  }

  const std::vector<ComPtr<IMFStreamDescriptor>> streams_;
  std::mutex mutex_;
  // One flag per entry of streams_, at the same index. vector<bool> packs its flags into shared
  // words, so even changes to different streams need the mutex.
  std::vector<bool> selected_;
};

}  // namespace

HRESULT MFCreateMediaType(IMFMediaType** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) MediaType();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateStreamDescriptor(std::uint32_t stream_id, std::uint32_t count,
                                 IMFMediaType* const* types,
                                 IMFStreamDescriptor** out) {
  // A null array is accepted with a count of 0; that gives a handler with an empty list, which
  // supports no type and has no major type.
  if (!out || (count && !types)) return E_POINTER;
  std::vector<ComPtr<IMFMediaType>> list;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!types[i]) return E_POINTER;
    list.emplace_back(types[i]);
  }
  auto* handler = new (std::nothrow) TypeHandler(std::move(list));
  if (!handler) return E_OUTOFMEMORY;
  *out = new (std::nothrow)
      StreamDescriptor(stream_id, ComPtr<IMFMediaTypeHandler>::attach(handler));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreatePresentationDescriptor(std::uint32_t count,
                                       IMFStreamDescriptor* const* streams,
                                       IMFPresentationDescriptor** out) {
  if (!out || (count && !streams)) return E_POINTER;
  std::vector<ComPtr<IMFStreamDescriptor>> list;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!streams[i]) return E_POINTER;
    list.emplace_back(streams[i]);
  }
  *out = new (std::nothrow) PresentationDescriptor(std::move(list));
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace platform::mf
