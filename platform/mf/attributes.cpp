/*
 * Keeps GUID-keyed typed values in an ordered list behind one recursive mutex, and packs pairs of
 * 32-bit numbers into single 64-bit items. Typed reads go through get_as, which finds the key,
 * checks the type and copies the value out under the lock; string, blob and interface getters then
 * work on that copy. Compare and CopyAllItems start from a snapshot, so they do not themselves
 * hold this store's lock while calling the other store. Writes end in SetItem, which replaces a
 * key in place or appends it.
 */
#include "platform/mf/attributes.h"

#include <algorithm>
#include <cstring>

namespace platform::mf {

using com::E_INVALIDARG;
using com::E_NOT_SUFFICIENT_BUFFER;
using com::E_OUTOFMEMORY;
using com::E_POINTER;
using com::S_OK;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The plain object MFCreateAttributes hands out; it adds the QueryInterface that AttributesImpl
// leaves to subclasses.
class Attributes final : public AttributesImpl<IMFAttributes> {
 public:
  using AttributesImpl::AttributesImpl;
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = attributes_interface(iid);
    // An unknown id leaves `*out` null, and the count goes up only for a pointer that is handed
    // out.
    if (!*out) return com::E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
};

// Decides what SetItem accepts. Without a default case the compiler can warn when a new VarType
// has no choice here; the final return covers values outside the enumerators.
bool is_stored_type(const PropVariant& v) {
  switch (v.vt()) {
    case VarType::VT_UI4:
    case VarType::VT_UI8:
    case VarType::VT_R8:
    case VarType::VT_CLSID:
    case VarType::VT_LPWSTR:
    case VarType::VT_BLOB:
    case VarType::VT_UNKNOWN:
      return true;
    case VarType::VT_EMPTY:
    case VarType::VT_I8:
      return false;
  }
  return false;
}

}  // namespace

// Scans from the front. The pointer leads into items_, so an insert or erase can invalidate it.
PropVariant* AttributeStore::find(const GUID& key) {
  for (auto& [k, v] : items_)
    if (k == key) return &v;
  return nullptr;
}

// T has to be the exact stored type, as nothing is converted: a UINT32 item read as UINT64 gives
// MF_E_INVALIDTYPE. A failed lookup or type check leaves `*value` as it was.
template <class T>
HRESULT AttributeStore::get_as(const GUID& key, T* value) {
  if (!value) return E_POINTER;
  Lock lock(mutex_);
  PropVariant* v = find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  const T* typed = std::get_if<T>(&v->value);
  if (!typed) return MF_E_INVALIDTYPE;
  *value = *typed;
  return S_OK;
}

HRESULT AttributeStore::GetItem(const GUID& key, PropVariant* value) {
  Lock lock(mutex_);
  PropVariant* v = find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  if (value) *value = *v;
  return S_OK;
}

HRESULT AttributeStore::GetItemType(const GUID& key, MF_ATTRIBUTE_TYPE* type) {
  if (!type) return E_POINTER;
  Lock lock(mutex_);
  PropVariant* v = find(key);
  if (!v) return MF_E_ATTRIBUTENOTFOUND;
  *type = static_cast<MF_ATTRIBUTE_TYPE>(v->vt());
  return S_OK;
}

// A missing key is no error here: the answer is false, with S_OK.
HRESULT AttributeStore::CompareItem(const GUID& key, const PropVariant& value,
                                    bool* result) {
  if (!result) return E_POINTER;
  Lock lock(mutex_);
  PropVariant* v = find(key);
  *result = v && *v == value;
  return S_OK;
}

HRESULT AttributeStore::Compare(IMFAttributes* theirs,
                                MF_ATTRIBUTES_MATCH_TYPE match, bool* result) {
  if (!theirs || !result) return E_POINTER;
  // The snapshot releases the lock before `theirs` is called; holding it could deadlock two
  // threads that compare the same two stores in opposite directions.
  auto ours = snapshot();
  std::uint32_t their_count = 0;
  theirs->GetCount(&their_count);
  std::vector<std::pair<GUID, PropVariant>> other;
  for (std::uint32_t i = 0; i < their_count; ++i) {
    GUID k;
    PropVariant v;
    // An index that can no longer be read is left out and does not fail the comparison.
    if (com::succeeded(theirs->GetItemByIndex(i, &k, &v)))
      other.emplace_back(k, std::move(v));
  }
  // True when every item of `a` is in `b` with the same value.
  auto contained = [](const auto& a, const auto& b) {
    // An empty `a` counts as contained, because all_of over nothing is true.
    return std::all_of(a.begin(), a.end(), [&b](const auto& item) {
      return std::any_of(b.begin(), b.end(),
                         [&item](const auto& o) { return o == item; });
    });
  };
  using M = MF_ATTRIBUTES_MATCH_TYPE;
  switch (match) {
    case M::MF_ATTRIBUTES_MATCH_OUR_ITEMS:
      *result = contained(ours, other);
      return S_OK;
    case M::MF_ATTRIBUTES_MATCH_THEIR_ITEMS:
      *result = contained(other, ours);
      return S_OK;
    // Keys are unique within a store, so equal sizes and containment one way mean the same items;
    // their order does not matter.
    case M::MF_ATTRIBUTES_MATCH_ALL_ITEMS:
      *result = ours.size() == other.size() && contained(ours, other);
      return S_OK;
    // Only keys present on both sides have to agree. Ours {A=1, B=2} matches theirs {B=2, C=3},
    // but not {B=5}; stores with no key in common match.
    case M::MF_ATTRIBUTES_MATCH_INTERSECTION:
      *result = std::all_of(ours.begin(), ours.end(), [&](const auto& item) {
        return std::all_of(other.begin(), other.end(), [&](const auto& o) {
          return o.first != item.first || o.second == item.second;
        });
      });
      return S_OK;
    // The store with fewer items is looked up in the other; on a tie it is ours.
    case M::MF_ATTRIBUTES_MATCH_SMALLER:
      *result = ours.size() <= other.size() ? contained(ours, other)
                                            : contained(other, ours);
      return S_OK;
  }
  // Reached for a `match` outside the enumerators; `*result` is not written then.
  return E_INVALIDARG;
}

HRESULT AttributeStore::GetUINT32(const GUID& key, std::uint32_t* value) {
  return get_as(key, value);
}
HRESULT AttributeStore::GetUINT64(const GUID& key, std::uint64_t* value) {
  return get_as(key, value);
}
HRESULT AttributeStore::GetDouble(const GUID& key, double* value) {
  return get_as(key, value);
}
HRESULT AttributeStore::GetGUID(const GUID& key, GUID* value) {
  return get_as(key, value);
}

HRESULT AttributeStore::GetStringLength(const GUID& key,
                                        std::uint32_t* length) {
  if (!length) return E_POINTER;
  std::string s;
  if (HRESULT hr = get_as(key, &s); com::failed(hr)) return hr;
  *length = static_cast<std::uint32_t>(s.size());
  return S_OK;
}

HRESULT AttributeStore::GetString(const GUID& key, char* buffer,
                                  std::uint32_t size, std::uint32_t* length) {
  if (!buffer) return E_POINTER;
  std::string s;
  if (HRESULT hr = get_as(key, &s); com::failed(hr)) return hr;
  // The NUL needs room too: a string of 5 needs a `size` of 6, and with 5 nothing is written, not
  // even `*length`.
  if (s.size() + 1 > size) return E_NOT_SUFFICIENT_BUFFER;
  std::memcpy(buffer, s.c_str(), s.size() + 1);
  if (length) *length = static_cast<std::uint32_t>(s.size());
  return S_OK;
}

HRESULT AttributeStore::GetAllocatedString(const GUID& key, char** value,
                                           std::uint32_t* length) {
  if (!value || !length) return E_POINTER;
  std::string s;
  if (HRESULT hr = get_as(key, &s); com::failed(hr)) return hr;
  // The outputs are set only after the allocation has succeeded, so a failed call leaves the
  // caller nothing to free.
  auto* p = static_cast<char*>(com::CoTaskMemAlloc(s.size() + 1));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, s.c_str(), s.size() + 1);
  *value = p;
  *length = static_cast<std::uint32_t>(s.size());
  return S_OK;
}

HRESULT AttributeStore::GetBlobSize(const GUID& key, std::uint32_t* size) {
  if (!size) return E_POINTER;
  std::vector<std::uint8_t> b;
  if (HRESULT hr = get_as(key, &b); com::failed(hr)) return hr;
  *size = static_cast<std::uint32_t>(b.size());
  return S_OK;
}

HRESULT AttributeStore::GetBlob(const GUID& key, std::uint8_t* buffer,
                                std::uint32_t size, std::uint32_t* blob_size) {
  // A null buffer with `size` 0 is allowed, but then only an empty blob fits.
  if (!buffer && size) return E_POINTER;
  std::vector<std::uint8_t> b;
  if (HRESULT hr = get_as(key, &b); com::failed(hr)) return hr;
  if (b.size() > size) return E_NOT_SUFFICIENT_BUFFER;
  // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
  if (!b.empty()) std::memcpy(buffer, b.data(), b.size());
  if (blob_size) *blob_size = static_cast<std::uint32_t>(b.size());
  return S_OK;
}

HRESULT AttributeStore::GetAllocatedBlob(const GUID& key, std::uint8_t** value,
                                         std::uint32_t* size) {
  if (!value || !size) return E_POINTER;
  std::vector<std::uint8_t> b;
  if (HRESULT hr = get_as(key, &b); com::failed(hr)) return hr;
  auto* p = static_cast<std::uint8_t*>(com::CoTaskMemAlloc(b.size()));
  if (!p) return E_OUTOFMEMORY;
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  *value = p;
  *size = static_cast<std::uint32_t>(b.size());
  return S_OK;
}

HRESULT AttributeStore::GetUnknown(const GUID& key, const GUID& iid,
                                   void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // This copy holds its own reference, so the object stays alive through QueryInterface even if
  // another thread deletes the item meanwhile.
  com::ComPtr<com::IUnknown> u;
  if (HRESULT hr = get_as(key, &u); com::failed(hr)) return hr;
  // An item can have the right type and still hold a null pointer.
  if (!u) return com::E_NOINTERFACE;
  return u->QueryInterface(iid, out);
}

HRESULT AttributeStore::SetItem(const GUID& key, const PropVariant& value) {
  if (!is_stored_type(value)) return MF_E_INVALIDTYPE;
  Lock lock(mutex_);
  // Replacing in place keeps the item's index and the key unique; the new value may be of another
  // type.
  if (PropVariant* v = find(key))
    *v = value;
  else
    items_.emplace_back(key, value);
  return S_OK;
}

// Succeeds for a missing key as well. Items after the deleted one move down by one index.
HRESULT AttributeStore::DeleteItem(const GUID& key) {
  Lock lock(mutex_);
  std::erase_if(items_, [&key](const auto& item) { return item.first == key; });
  return S_OK;
}

HRESULT AttributeStore::DeleteAllItems() {
  // Declared outside the locked block so that it is destroyed after the lock is gone.
  std::vector<std::pair<GUID, PropVariant>> old;
  {
    Lock lock(mutex_);
    old.swap(items_);
  }
  // Interfaces held by the items are released outside the lock.
  return S_OK;
}

// Calls nest: other threads get in only after as many unlocks as locks.
HRESULT AttributeStore::LockStore() {
  mutex_.lock();
  return S_OK;
}

// Must come from the thread that locked; unlocking a mutex one does not own is undefined.
HRESULT AttributeStore::UnlockStore() {
  mutex_.unlock();
  return S_OK;
}

HRESULT AttributeStore::GetCount(std::uint32_t* count) {
  if (!count) return E_POINTER;
  Lock lock(mutex_);
  *count = static_cast<std::uint32_t>(items_.size());
  return S_OK;
}

HRESULT AttributeStore::GetItemByIndex(std::uint32_t index, GUID* key,
                                       PropVariant* value) {
  if (!key) return E_POINTER;
  Lock lock(mutex_);
  // Indices hold only while the store is unchanged, so a loop over them needs LockStore if other
  // threads write.
  if (index >= items_.size()) return E_INVALIDARG;
  *key = items_[index].first;
  if (value) *value = items_[index].second;
  return S_OK;
}

HRESULT AttributeStore::CopyAllItems(IMFAttributes* dest) {
  if (!dest) return E_POINTER;
  // Taken before `dest` is emptied, so copying a store onto itself keeps its items.
  auto items = snapshot();
  // Other threads that use `dest` do not see it empty or half filled.
  dest->LockStore();
  HRESULT hr = dest->DeleteAllItems();
  for (const auto& [k, v] : items) {
    // The first failure ends the copy but still passes UnlockStore; `dest` keeps what was set up
    // to then.
    if (com::failed(hr)) break;
    hr = dest->SetItem(k, v);
  }
  dest->UnlockStore();
  return hr;
}

std::vector<std::pair<GUID, PropVariant>> AttributeStore::snapshot() {
  Lock lock(mutex_);
  return items_;
}

HRESULT MFCreateAttributes(IMFAttributes** out, std::uint32_t initial_size) {
  // The new object's one reference passes to the caller, so there is no AddRef.
  if (!out) return E_POINTER;
  *out = new (std::nothrow) Attributes(initial_size);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFSetAttributeSize(IMFAttributes* a, const GUID& key,
                           std::uint32_t width, std::uint32_t height) {
  if (!a) return E_POINTER;
  // Width takes the upper half: 1920 x 1080 is stored as 1920 * 2^32 + 1080 = 8246337209400.
  return a->SetUINT64(key, pack_2x32(width, height));
}

HRESULT MFGetAttributeSize(IMFAttributes* a, const GUID& key,
                           std::uint32_t* width, std::uint32_t* height) {
  if (!a || !width || !height) return E_POINTER;
  std::uint64_t v = 0;
  if (HRESULT hr = a->GetUINT64(key, &v); com::failed(hr)) return hr;
  *width = static_cast<std::uint32_t>(v >> 32);
  *height = static_cast<std::uint32_t>(v);
  return S_OK;
}

HRESULT MFSetAttributeRatio(IMFAttributes* a, const GUID& key,
                            std::uint32_t numerator,
                            std::uint32_t denominator) {
  return MFSetAttributeSize(a, key, numerator, denominator);
}

// A zero denominator comes back like any other value, so a caller that divides has to check it.
HRESULT MFGetAttributeRatio(IMFAttributes* a, const GUID& key,
                            std::uint32_t* numerator,
                            std::uint32_t* denominator) {
  return MFGetAttributeSize(a, key, numerator, denominator);
}

}  // namespace platform::mf
