// The reference-counted interface base of every COM-style object, and the
// allocator for memory that crosses an interface (strings, blobs).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace platform::com {

// Objects are reached only through interfaces and destroyed by their last
// Release; nobody deletes an interface pointer.
struct IUnknown {
  static constexpr GUID IID = guid("00000000-0000-0000-C000-000000000046");
  // Sets `*out` to this object seen as `iid` with one more reference, or to
  // null with E_NOINTERFACE; E_POINTER for a null `out`.
  virtual HRESULT QueryInterface(const GUID& iid, void** out) = 0;
  // Both return the new count.
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Memory handed to a caller that frees it with CoTaskMemFree.
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* p);

}  // namespace platform::com
