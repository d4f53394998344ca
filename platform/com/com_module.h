// The four exports of an in-process COM server, and ComModule, which loads
// such a server from its file and calls them. Used by the camera host and
// the registration tool.
#pragma once

#include <filesystem>
#include <string>

#include "core/common/expected.h"
#include "platform/com/class_factory.h"

namespace platform::com {

extern "C" {
using DllGetClassObjectFn = HRESULT (*)(const GUID& clsid, const GUID& iid,
                                        void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
}

inline constexpr const char* DLL_GET_CLASS_OBJECT = "DllGetClassObject";
inline constexpr const char* DLL_CAN_UNLOAD_NOW = "DllCanUnloadNow";
inline constexpr const char* DLL_REGISTER_SERVER = "DllRegisterServer";
inline constexpr const char* DLL_UNREGISTER_SERVER = "DllUnregisterServer";

struct ComModuleError {
  enum class Kind {
    LoadFailed,     // dlopen refused the file; `detail` holds dlerror()
    MissingExport,  // `detail` names the export the file lacks
  };
  Kind kind;
  std::string detail;
};
std::string to_text(const ComModuleError& e);

// A loaded server; unloads it (dlclose) on destruction. Move-only. Every
// export must be present.
class ComModule {
 public:
  [[nodiscard]] static core::Expected<ComModule, ComModuleError> load(
      const std::filesystem::path& file);
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;
  ComModule(ComModule&& o) noexcept;
  ComModule& operator=(ComModule&& o) noexcept;
  ~ComModule();

  HRESULT get_class_object(const GUID& clsid, const GUID& iid,
                           void** out) const {
    return get_class_object_(clsid, iid, out);
  }
  HRESULT can_unload_now() const { return can_unload_now_(); }
  HRESULT register_server() const { return register_server_(); }
  HRESULT unregister_server() const { return unregister_server_(); }

 private:
  ComModule() = default;
  void close();

  void* handle_ = nullptr;
  DllGetClassObjectFn get_class_object_ = nullptr;
  DllCanUnloadNowFn can_unload_now_ = nullptr;
  DllRegisterServerFn register_server_ = nullptr;
  DllUnregisterServerFn unregister_server_ = nullptr;
};

}  // namespace platform::com
