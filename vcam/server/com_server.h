// The in-process COM server of the virtual camera source: its class
// identifier, its class factory, its registry entries, and the four C
// exports DllGetClassObject, DllCanUnloadNow, DllRegisterServer and
// DllUnregisterServer.
#pragma once

#include <string>

#include "platform/com/class_factory.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/registry/registry_hive.h"
#include "vcam/server/server_keys.h"

namespace vantorelix::winmf {

inline constexpr const char* kClassKeyDefaultValue =
    "Vantorelix Virtual Camera Source";
inline constexpr const char* kThreadingModelValueName = "ThreadingModel";
inline constexpr const char* kThreadingModel = "Both";

// Writes the class key and the server key (module path, threading model)
// under `root`; each key with its values is one write, whose failure is
// returned as an HRESULT of the system error.
platform::com::HRESULT RegisterServerUnderRoot(
    const platform::registry::RegistryHive& root,
    const std::string& module_path);

// Returns the absolute path of the file this code was loaded from, with
// symbolic links resolved, or errno.
core::Expected<std::string, int> ModulePath();

}  // namespace vantorelix::winmf

extern "C" {
platform::com::HRESULT DllCanUnloadNow();
platform::com::HRESULT DllGetClassObject(const platform::com::GUID& clsid,
                                         const platform::com::GUID& iid,
                                         void** out);
platform::com::HRESULT DllRegisterServer();
platform::com::HRESULT DllUnregisterServer();
}
