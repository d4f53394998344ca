/*
 * Implements the activation object, which stands for the camera until a host wants a real source.
 * It is an attribute store and a source maker in one: attribute calls are forwarded to an inner
 * store, and ActivateObject creates a new media source and gives it that store's items.
 * CreateVirtualCameraActivate builds the store, fills in the source type and friendly name, and
 * then wraps it. Each object counts in ServerObjectCount while it lives, which keeps the server
 * loaded.
 */
#include "vcam/server/virtual_camera_activate.h"

#include <atomic>

#include "platform/com/com_ptr.h"
#include "platform/com/ref_counted.h"
#include "platform/mf/media_source.h"
#include "vcam/source/media_source.h"
#include "vcam/source/server_object_count.h"

namespace vantorelix::winmf {

using namespace platform::mf;
using platform::com::ComPtr;
using platform::com::E_NOINTERFACE;
using platform::com::E_OUTOFMEMORY;
using platform::com::E_POINTER;
using platform::com::failed;
using platform::com::IUnknown;
using platform::com::S_OK;

namespace {

class VantorelixVirtualCameraActivate final
    : public platform::com::RefCounted<IMFActivate> {
 public:
  // Takes over the caller's reference to the store, which must not be null because the forwarding
  // methods use it unchecked. CreateVirtualCameraActivate tests for that beforehand.
  explicit VantorelixVirtualCameraActivate(ComPtr<IMFAttributes> store)
      : store_(std::move(store)) {
    ServerObjectCount.fetch_add(1);
  }
  VantorelixVirtualCameraActivate(const VantorelixVirtualCameraActivate&) =
      delete;
  VantorelixVirtualCameraActivate& operator=(
      const VantorelixVirtualCameraActivate&) = delete;

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    void* p = nullptr;
    // One pointer serves all three interfaces, since IMFActivate extends IMFAttributes, which
    // extends IUnknown. Source interfaces are not answered here; a host gets those through
    // ActivateObject.
    if (iid == IUnknown::IID || iid == IMFAttributes::IID ||
        iid == IMFActivate::IID)
      p = static_cast<IMFActivate*>(this);
    return Answer(p, out);
  }

  // Every attribute call goes to the store unchanged.
  HRESULT GetItem(const GUID& k, PropVariant* v) override {
    return store_->GetItem(k, v);
  }
  HRESULT GetItemType(const GUID& k, MF_ATTRIBUTE_TYPE* t) override {
    return store_->GetItemType(k, t);
  }
  HRESULT CompareItem(const GUID& k, const PropVariant& v, bool* r) override {
    return store_->CompareItem(k, v, r);
  }
  HRESULT Compare(IMFAttributes* o, MF_ATTRIBUTES_MATCH_TYPE m,
                  bool* r) override {
    return store_->Compare(o, m, r);
  }
  HRESULT GetUINT32(const GUID& k, std::uint32_t* v) override {
    return store_->GetUINT32(k, v);
  }
  HRESULT GetUINT64(const GUID& k, std::uint64_t* v) override {
    return store_->GetUINT64(k, v);
  }
  HRESULT GetDouble(const GUID& k, double* v) override {
    return store_->GetDouble(k, v);
  }
  HRESULT GetGUID(const GUID& k, GUID* v) override {
    return store_->GetGUID(k, v);
  }
  HRESULT GetStringLength(const GUID& k, std::uint32_t* n) override {
    return store_->GetStringLength(k, n);
  }
  HRESULT GetString(const GUID& k, char* b, std::uint32_t s,
                    std::uint32_t* n) override {
    return store_->GetString(k, b, s, n);
  }
  HRESULT GetAllocatedString(const GUID& k, char** v,
                             std::uint32_t* n) override {
    return store_->GetAllocatedString(k, v, n);
  }
  HRESULT GetBlobSize(const GUID& k, std::uint32_t* s) override {
    return store_->GetBlobSize(k, s);
  }
  HRESULT GetBlob(const GUID& k, std::uint8_t* b, std::uint32_t s,
                  std::uint32_t* n) override {
    return store_->GetBlob(k, b, s, n);
  }
  HRESULT GetAllocatedBlob(const GUID& k, std::uint8_t** v,
                           std::uint32_t* s) override {
    return store_->GetAllocatedBlob(k, v, s);
  }
  HRESULT GetUnknown(const GUID& k, const GUID& iid, void** out) override {
    return store_->GetUnknown(k, iid, out);
  }
  // Changes made through the setters and deleters show up in sources activated later. An item set
  // to 42 here, for example, reads back as 42 from the attributes of the next source.
  HRESULT SetItem(const GUID& k, const PropVariant& v) override {
    return store_->SetItem(k, v);
  }
  // Even the items set at creation can be deleted; a source made afterwards still has its source
  // type, because it sets that one again.
  HRESULT DeleteItem(const GUID& k) override { return store_->DeleteItem(k); }
  HRESULT DeleteAllItems() override { return store_->DeleteAllItems(); }
  HRESULT SetUINT32(const GUID& k, std::uint32_t v) override {
    return store_->SetUINT32(k, v);
  }
  HRESULT SetUINT64(const GUID& k, std::uint64_t v) override {
    return store_->SetUINT64(k, v);
  }
  HRESULT SetDouble(const GUID& k, double v) override {
    return store_->SetDouble(k, v);
  }
  HRESULT SetGUID(const GUID& k, const GUID& v) override {
    return store_->SetGUID(k, v);
  }
  HRESULT SetString(const GUID& k, const char* v) override {
    return store_->SetString(k, v);
  }
  HRESULT SetBlob(const GUID& k, const std::uint8_t* b,
                  std::uint32_t s) override {
    return store_->SetBlob(k, b, s);
  }
  HRESULT SetUnknown(const GUID& k, IUnknown* v) override {
    return store_->SetUnknown(k, v);
  }
  // The lock taken is the store's own, so it covers the same data that the forwarded calls read
  // and write.
  HRESULT LockStore() override { return store_->LockStore(); }
  HRESULT UnlockStore() override { return store_->UnlockStore(); }
  HRESULT GetCount(std::uint32_t* n) override { return store_->GetCount(n); }
  HRESULT GetItemByIndex(std::uint32_t i, GUID* k, PropVariant* v) override {
    return store_->GetItemByIndex(i, k, v);
  }
  HRESULT CopyAllItems(IMFAttributes* dest) override {
    return store_->CopyAllItems(dest);
  }

  // Makes a new source on every call and keeps no pointer to it, so two calls give two independent
  // sources and the caller is responsible for shutting down what it receives.
  HRESULT ActivateObject(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    VantorelixMediaSource* source = VantorelixMediaSource::Create();
    if (!source) return E_OUTOFMEMORY;
    // The items are handed over before QueryInterface, so the source already carries them when the
    // caller first sees it.
    source->AdoptAttributes(store_.get());
    HRESULT hr = source->QueryInterface(iid, out);
    // A source nobody received would live on through its stream's
    // reference; shut it down so that it goes with the local one.
    if (failed(hr)) source->Shutdown();
    // Drops the creation reference. On success the caller's reference from QueryInterface remains;
    // on failure Shutdown has already undone the stream's, so the source is destroyed here.
    source->Release();
    return hr;
  }
  // Sources made here are not tracked, so there is nothing to shut down.
  HRESULT ShutdownObject() override { return S_OK; }
  // Like ShutdownObject, this has no effect on sources already handed out, which keep working.
  HRESULT DetachObject() override { return S_OK; }

 private:
  ~VantorelixVirtualCameraActivate() { ServerObjectCount.fetch_sub(1); }

  // Set once in the constructor and const from then on, so the forwarding methods can rely on the
  // same store for the object's whole life.
  const ComPtr<IMFAttributes> store_;
};

}  // namespace

// The store factory is a parameter so that a test can pass one that fails. On every failure after
// the null check, *out is null and no count is left behind.
HRESULT CreateVirtualCameraActivate(const GUID& iid, void** out,
                                    AttributeStoreFactory create_store) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IMFAttributes> store;
  // A factory that reports success without delivering a store is treated like one that fails; both
  // give E_OUTOFMEMORY, whatever code the factory returned.
  if (failed(create_store(store.put(), 6)) || !store) return E_OUTOFMEMORY;
  // These two items are in place before the object exists, so a new activation object reports a
  // count of 2.
  store->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                 MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  store->SetString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, kFriendlyName);
  auto* activate =
      new (std::nothrow) VantorelixVirtualCameraActivate(std::move(store));
  // Nothing has been counted yet at this point, and the store is released on return.
  if (!activate) return E_OUTOFMEMORY;
  HRESULT hr = activate->QueryInterface(iid, out);
  // After a refused interface this is the last reference, so the object goes, and its store and
  // count with it.
  activate->Release();
  return hr;
}

}  // namespace vantorelix::winmf
