// IMFAttributes: a store of typed items keyed by GUID, the base of media
// types, descriptors, events and samples; AttributeStore is its one
// implementation, and AttributesImpl<Base> lends it to any interface that
// extends IMFAttributes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/mf/mf_codes.h"
#include "platform/mf/prop_variant.h"

namespace platform::mf {

// Calls report their status as an HRESULT and their results through pointers. Objects are
// reference counted, and an implementation must let the thread that holds LockStore keep calling
// the other methods.
struct IMFAttributes : com::IUnknown {
  static constexpr GUID IID = guid("2cd2d921-c447-44a7-a13c-4adabfc247e3");
  // A null `value` only tests that the item exists.
  virtual HRESULT GetItem(const GUID& key, PropVariant* value) = 0;
  // Gives the type tag without copying the value, so a caller can choose the matching getter.
  virtual HRESULT GetItemType(const GUID& key, MF_ATTRIBUTE_TYPE* type) = 0;
  virtual HRESULT CompareItem(const GUID& key, const PropVariant& value,
                              bool* result) = 0;
  // S_OK only says that the comparison ran; the answer is in `*result`. `match` picks which side's
  // items have to be found on the other.
  virtual HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match,
                          bool* result) = 0;
  // The typed getters tell two failures apart: MF_E_ATTRIBUTENOTFOUND when the key is missing,
  // MF_E_INVALIDTYPE when it holds another type.
  virtual HRESULT GetUINT32(const GUID& key, std::uint32_t* value) = 0;
  virtual HRESULT GetUINT64(const GUID& key, std::uint64_t* value) = 0;
  virtual HRESULT GetDouble(const GUID& key, double* value) = 0;
  virtual HRESULT GetGUID(const GUID& key, GUID* value) = 0;
  // Lengths count characters without the terminating NUL.
  virtual HRESULT GetStringLength(const GUID& key, std::uint32_t* length) = 0;
  // `size` is the whole buffer with room for the NUL, while `*length` leaves the NUL out. `length`
  // may be null here, but not in GetStringLength or GetAllocatedString.
  virtual HRESULT GetString(const GUID& key, char* buffer, std::uint32_t size,
                            std::uint32_t* length) = 0;
  // The string is freed with CoTaskMemFree.
  virtual HRESULT GetAllocatedString(const GUID& key, char** value,
                                     std::uint32_t* length) = 0;
  virtual HRESULT GetBlobSize(const GUID& key, std::uint32_t* size) = 0;
  // A blob has no terminator, so a buffer of exactly its size is enough. `blob_size` may be null.
  virtual HRESULT GetBlob(const GUID& key, std::uint8_t* buffer,
                          std::uint32_t size, std::uint32_t* blob_size) = 0;
  // The caller owns the block and frees it with CoTaskMemFree, like an allocated string.
  virtual HRESULT GetAllocatedBlob(const GUID& key, std::uint8_t** value,
                                   std::uint32_t* size) = 0;
  // Asks the stored object for `iid`; on success the caller owns the reference it gets and has to
  // release it.
  virtual HRESULT GetUnknown(const GUID& key, const GUID& iid, void** out) = 0;
  // Accepts just the types that have a typed getter; an empty variant or a signed 64-bit one gives
  // MF_E_INVALIDTYPE.
  virtual HRESULT SetItem(const GUID& key, const PropVariant& value) = 0;
  virtual HRESULT DeleteItem(const GUID& key) = 0;
  virtual HRESULT DeleteAllItems() = 0;
  virtual HRESULT SetUINT32(const GUID& key, std::uint32_t value) = 0;
  virtual HRESULT SetUINT64(const GUID& key, std::uint64_t value) = 0;
  virtual HRESULT SetDouble(const GUID& key, double value) = 0;
  virtual HRESULT SetGUID(const GUID& key, const GUID& value) = 0;
  virtual HRESULT SetString(const GUID& key, const char* value) = 0;
  // `buffer` may be null only when `size` is 0, which stores an empty blob.
  virtual HRESULT SetBlob(const GUID& key, const std::uint8_t* buffer,
                          std::uint32_t size) = 0;
  virtual HRESULT SetUnknown(const GUID& key, com::IUnknown* value) = 0;
  // Holds the store for the calling thread until UnlockStore; its own calls
  // still go through meanwhile.
  virtual HRESULT LockStore() = 0;
  virtual HRESULT UnlockStore() = 0;
  virtual HRESULT GetCount(std::uint32_t* count) = 0;
  // Valid indices run from 0 to the count minus 1. `key` is required; a null `value` fetches the
  // key alone.
  virtual HRESULT GetItemByIndex(std::uint32_t index, GUID* key,
                                 PropVariant* value) = 0;
  // Makes `dest` hold exactly this store's items.
  virtual HRESULT CopyAllItems(IMFAttributes* dest) = 0;

 protected:
  // Protected and not virtual, so an object cannot be deleted through an IMFAttributes pointer; it
  // ends through Release.
  ~IMFAttributes() = default;
};

// The items and their lock; not COM itself. Items keep the order in which
// they were first set. Safe for any thread.
class AttributeStore {
 public:
  // Only reserves room: the count still starts at 0, and the list grows past `initial_size` when
  // needed.
  explicit AttributeStore(std::uint32_t initial_size = 0) {
    items_.reserve(initial_size);
  }
  // The mutex cannot be copied; items get to another store through CopyAllItems.
  AttributeStore(const AttributeStore&) = delete;
  AttributeStore& operator=(const AttributeStore&) = delete;

  // These match the IMFAttributes methods so that AttributesImpl can forward to them. The typed
  // setters have no counterpart here, because AttributesImpl turns them into SetItem.
  HRESULT GetItem(const GUID& key, PropVariant* value);
  HRESULT GetItemType(const GUID& key, MF_ATTRIBUTE_TYPE* type);
  HRESULT CompareItem(const GUID& key, const PropVariant& value, bool* result);
  HRESULT Compare(IMFAttributes* theirs, MF_ATTRIBUTES_MATCH_TYPE match,
                  bool* result);
  HRESULT GetUINT32(const GUID& key, std::uint32_t* value);
  HRESULT GetUINT64(const GUID& key, std::uint64_t* value);
  HRESULT GetDouble(const GUID& key, double* value);
  HRESULT GetGUID(const GUID& key, GUID* value);
  HRESULT GetStringLength(const GUID& key, std::uint32_t* length);
  HRESULT GetString(const GUID& key, char* buffer, std::uint32_t size,
                    std::uint32_t* length);
  HRESULT GetAllocatedString(const GUID& key, char** value,
                             std::uint32_t* length);
  HRESULT GetBlobSize(const GUID& key, std::uint32_t* size);
  HRESULT GetBlob(const GUID& key, std::uint8_t* buffer, std::uint32_t size,
                  std::uint32_t* blob_size);
  HRESULT GetAllocatedBlob(const GUID& key, std::uint8_t** value,
                           std::uint32_t* size);
  HRESULT GetUnknown(const GUID& key, const GUID& iid, void** out);
  HRESULT SetItem(const GUID& key, const PropVariant& value);
  HRESULT DeleteItem(const GUID& key);
  HRESULT DeleteAllItems();
  HRESULT LockStore();
  HRESULT UnlockStore();
  HRESULT GetCount(std::uint32_t* count);
  HRESULT GetItemByIndex(std::uint32_t index, GUID* key, PropVariant* value);
  HRESULT CopyAllItems(IMFAttributes* dest);

  // A copy of every item, in order.
  std::vector<std::pair<GUID, PropVariant>> snapshot();

 private:
  // Returns the item or null; the caller holds mutex_.
  PropVariant* find(const GUID& key);
  // Defined in the source file, so only code there can instantiate it.
  template <class T>
  HRESULT get_as(const GUID& key, T* value);

  // Recursive because a thread inside LockStore goes on to call methods that lock again; a plain
  // mutex would deadlock there.
  std::recursive_mutex mutex_;
  // The position in this list is the index GetItemByIndex takes. Each key occurs once, as SetItem
  // overwrites an existing one.
  std::vector<std::pair<GUID, PropVariant>> items_;
};

// IMFAttributes of `Base` (IMFAttributes or an interface extending it) on an
// AttributeStore, with an atomic reference count; the last Release deletes
// the object. Subclasses answer QueryInterface.
template <class Base>
class AttributesImpl : public Base {
 public:
  explicit AttributesImpl(std::uint32_t initial_size = 0)
      : store_(initial_size) {}
  AttributesImpl(const AttributesImpl&) = delete;
  AttributesImpl& operator=(const AttributesImpl&) = delete;
  // Virtual, so that `delete this` in on_final_release destroys the whole derived object even
  // though the destructor of IMFAttributes is not virtual.
  virtual ~AttributesImpl() = default;

  std::uint32_t AddRef() override {
    // Relaxed order is enough: whoever adds a reference already holds one, so the object cannot go
    // away meanwhile. fetch_add returns the old count, hence the + 1.
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::uint32_t Release() override {
    // The release half publishes this thread's writes and the acquire half lets the last owner see
    // everyone else's before it destroys the object. An old count of 1 gives 0 left.
    std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) on_final_release();
    // Returns the local copy, because the object, refs_ included, may be gone by now.
    return left;
  }

  // From here on the methods forward to the store, which does the locking and most of the checks
  // on pointers and types.
  HRESULT GetItem(const GUID& k, PropVariant* v) override {
    return store_.GetItem(k, v);
  }
  HRESULT GetItemType(const GUID& k, MF_ATTRIBUTE_TYPE* t) override {
    return store_.GetItemType(k, t);
  }
  HRESULT CompareItem(const GUID& k, const PropVariant& v, bool* r) override {
    return store_.CompareItem(k, v, r);
  }
  HRESULT Compare(IMFAttributes* o, MF_ATTRIBUTES_MATCH_TYPE m,
                  bool* r) override {
    return store_.Compare(o, m, r);
  }
  HRESULT GetUINT32(const GUID& k, std::uint32_t* v) override {
    return store_.GetUINT32(k, v);
  }
  HRESULT GetUINT64(const GUID& k, std::uint64_t* v) override {
    return store_.GetUINT64(k, v);
  }
  HRESULT GetDouble(const GUID& k, double* v) override {
    return store_.GetDouble(k, v);
  }
  HRESULT GetGUID(const GUID& k, GUID* v) override {
    return store_.GetGUID(k, v);
  }
  HRESULT GetStringLength(const GUID& k, std::uint32_t* n) override {
    return store_.GetStringLength(k, n);
  }
  HRESULT GetString(const GUID& k, char* b, std::uint32_t s,
                    std::uint32_t* n) override {
    return store_.GetString(k, b, s, n);
  }
  HRESULT GetAllocatedString(const GUID& k, char** v,
                             std::uint32_t* n) override {
    return store_.GetAllocatedString(k, v, n);
  }
  HRESULT GetBlobSize(const GUID& k, std::uint32_t* s) override {
    return store_.GetBlobSize(k, s);
  }
  HRESULT GetBlob(const GUID& k, std::uint8_t* b, std::uint32_t s,
                  std::uint32_t* n) override {
    return store_.GetBlob(k, b, s, n);
  }
  HRESULT GetAllocatedBlob(const GUID& k, std::uint8_t** v,
                           std::uint32_t* s) override {
    return store_.GetAllocatedBlob(k, v, s);
  }
  HRESULT GetUnknown(const GUID& k, const GUID& iid, void** out) override {
    return store_.GetUnknown(k, iid, out);
  }
  HRESULT SetItem(const GUID& k, const PropVariant& v) override {
    return store_.SetItem(k, v);
  }
  HRESULT DeleteItem(const GUID& k) override { return store_.DeleteItem(k); }
  HRESULT DeleteAllItems() override { return store_.DeleteAllItems(); }
  // The typed setters wrap the value in a variant of their type and share SetItem, so setting a
  // key again with another type simply replaces the item.
  HRESULT SetUINT32(const GUID& k, std::uint32_t v) override {
    return store_.SetItem(k, PropVariant::from_u32(v));
  }
  HRESULT SetUINT64(const GUID& k, std::uint64_t v) override {
    return store_.SetItem(k, PropVariant::from_u64(v));
  }
  HRESULT SetDouble(const GUID& k, double v) override {
    return store_.SetItem(k, PropVariant::from_double(v));
  }
  HRESULT SetGUID(const GUID& k, const GUID& v) override {
    return store_.SetItem(k, PropVariant::from_guid(v));
  }
  HRESULT SetString(const GUID& k, const char* v) override {
    // A null string is refused and not taken for an empty one.
    if (!v) return com::E_POINTER;
    return store_.SetItem(k, PropVariant::from_string(v));
  }
  HRESULT SetBlob(const GUID& k, const std::uint8_t* b,
                  std::uint32_t s) override {
    // The bytes stored are those from `b` to `b + s`. A null `b` is fine when `s` is 0, as that
    // range is empty; with any other size there would be nothing to read from.
    if (!b && s) return com::E_POINTER;
    return store_.SetItem(k, PropVariant::from_blob({b, b + s}));
  }
  HRESULT SetUnknown(const GUID& k, com::IUnknown* v) override {
    return store_.SetItem(k, PropVariant::from_unknown(v));
  }
  HRESULT LockStore() override { return store_.LockStore(); }
  HRESULT UnlockStore() override { return store_.UnlockStore(); }
  HRESULT GetCount(std::uint32_t* n) override { return store_.GetCount(n); }
  HRESULT GetItemByIndex(std::uint32_t i, GUID* k, PropVariant* v) override {
    return store_.GetItemByIndex(i, k, v);
  }
  HRESULT CopyAllItems(IMFAttributes* dest) override {
    return store_.CopyAllItems(dest);
  }

 protected:
  // For QueryInterface: answers IUnknown and IMFAttributes as `Base`; null
  // for anything else.
  void* attributes_interface(const GUID& iid) {
    // The cast fixes the address before it becomes a void pointer, since the caller converts that
    // straight back to the interface. IUnknown gets the same pointer each time, as COM's identity
    // rule asks. No reference is added here; the subclass's QueryInterface has to do that.
    if (iid == com::IUnknown::IID || iid == IMFAttributes::IID)
      return static_cast<Base*>(this);
    return nullptr;
  }
  // Lets a subclass reach the items without going through the virtual methods.
  AttributeStore& store() { return store_; }
  // Called when the count reaches 0; a pooled object may keep itself.
  virtual void on_final_release() { delete this; }
  // Gives a kept object its one reference again.
  void revive() { refs_.store(1, std::memory_order_relaxed); }

 private:
  // Starts at 1 for the creator. With a start at 0, an AddRef and Release pair during setup would
  // already delete the object.
  std::atomic<std::uint32_t> refs_{1};
  AttributeStore store_;
};

// Returns a new store with room for `initial_size` items.
HRESULT MFCreateAttributes(IMFAttributes** out, std::uint32_t initial_size);

// Frame sizes and ratios are two 32-bit halves of one UINT64 item.
inline constexpr std::uint64_t pack_2x32(std::uint32_t high,
                                         std::uint32_t low) {
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined. pack_2x32(16, 9)
  // is 16 * 2^32 + 9 = 68719476745.
  return (std::uint64_t{high} << 32) | low;
}
// Both halves are replaced in one call, so a reader cannot see a new width with an old height.
HRESULT MFSetAttributeSize(IMFAttributes* a, const GUID& key,
                           std::uint32_t width, std::uint32_t height);
// Both outputs are required. If the key is missing or does not hold a UINT64, the error of
// GetUINT64 is passed on and neither output is written.
HRESULT MFGetAttributeSize(IMFAttributes* a, const GUID& key,
                           std::uint32_t* width, std::uint32_t* height);
// The numerator takes the high half. Ratios are stored as given and not reduced, so 2/4 and 1/2
// are different values to Compare.
HRESULT MFSetAttributeRatio(IMFAttributes* a, const GUID& key,
                            std::uint32_t numerator, std::uint32_t denominator);
// Nothing in the item marks it as a ratio: reading a size item this way succeeds, with the width
// as numerator.
HRESULT MFGetAttributeRatio(IMFAttributes* a, const GUID& key,
                            std::uint32_t* numerator,
                            std::uint32_t* denominator);

}  // namespace platform::mf
