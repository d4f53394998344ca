// IClassFactory: what a COM server's DllGetClassObject hands out.
#pragma once

#include "platform/com/unknown.h"

namespace platform::com {

struct IClassFactory : IUnknown {
  static constexpr GUID IID = guid("00000001-0000-0000-C000-000000000046");
  virtual HRESULT CreateInstance(IUnknown* outer, const GUID& iid,
                                 void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

}  // namespace platform::com
