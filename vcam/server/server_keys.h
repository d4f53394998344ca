// The values the camera server shares with its hosts and the plug-in: its
// class identifier and the registry keys that resolve it.
#pragma once

#include <string>

#include "platform/com/guid.h"

namespace vantorelix::winmf {

inline constexpr platform::com::GUID kVirtualCameraSourceClsid =
    platform::com::guid("8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E");
inline constexpr const char* kServerKeyName = "InprocServer32";

// "Software\Classes\CLSID\" followed by the class identifier in registry form.
inline std::string ClsidKeyPath(
    const platform::com::GUID& clsid = kVirtualCameraSourceClsid) {
  return "Software\\Classes\\CLSID\\" +
         platform::com::guid_to_registry_text(clsid);
}
// The class key followed by "\InprocServer32".
inline std::string ServerKeyPath(
    const platform::com::GUID& clsid = kVirtualCameraSourceClsid) {
  return ClsidKeyPath(clsid) + "\\" + kServerKeyName;
}

}  // namespace vantorelix::winmf
