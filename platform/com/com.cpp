/*
 * Gives COM-style code its Linux footing: errno values become Win32 codes, GUIDs become registry
 * text, task memory comes from malloc, and a server library is loaded through dlopen.
 * ComModule::load hands out a module only when all four exports were found, so its callers need no
 * null checks. The module's handle_ owns the library, and the function pointers are good only
 * while it stays loaded.
 */
#include <dlfcn.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/com/com_module.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"

namespace platform::com {

// Several errno values share one code, so the mapping can't be reversed: EROFS and EPERM both give
// ERROR_ACCESS_DENIED. Unlisted values count as a write fault.
long win32_error_from_errno(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    case EIO:
      return ERROR_WRITE_FAULT;
    default:
      return ERROR_WRITE_FAULT;
  }
}

std::string guid_to_registry_text(const GUID& g) {
  // Doubled braces print one literal brace. The fourth group is the first two bytes of Data4, the
  // last group the other six.
  return fmt::format(
      "{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}"
      "}}",
      g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
      g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

void* CoTaskMemAlloc(std::size_t bytes) {
  // malloc(0) may return null, which a caller would take for lack of memory.
  return std::malloc(bytes == 0 ? 1 : bytes);
}
void CoTaskMemFree(void* p) { std::free(p); }

std::string to_text(const ComModuleError& e) {
  switch (e.kind) {
    case ComModuleError::Kind::LoadFailed:
      return "cannot load the server: " + e.detail;
    case ComModuleError::Kind::MissingExport:
      return "the server does not export " + e.detail;
  }
  return "";
}

core::Expected<ComModule, ComModuleError> ComModule::load(
    const std::filesystem::path& file) {
  ComModule m;
  // RTLD_NOW makes a library with unresolved functions fail here rather than at a later call.
  m.handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m.handle_) {
    const char* why = ::dlerror();
    return core::unexpected(ComModuleError{ComModuleError::Kind::LoadFailed,
                                           why ? why : file.string()});
  }
  auto bind = [&m](const char* name, auto& fn) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
        ::dlsym(m.handle_, name));
    return fn != nullptr;
  };
  // All four lookups run while this list is built; the loop then reports the first missing name in
  // list order. Returning the error destroys m, which unloads the library.
  for (auto [name, ok] :
       {std::pair{DLL_GET_CLASS_OBJECT,
                  bind(DLL_GET_CLASS_OBJECT, m.get_class_object_)},
        std::pair{DLL_CAN_UNLOAD_NOW,
                  bind(DLL_CAN_UNLOAD_NOW, m.can_unload_now_)},
        std::pair{DLL_REGISTER_SERVER,
                  bind(DLL_REGISTER_SERVER, m.register_server_)},
        std::pair{DLL_UNREGISTER_SERVER,
                  bind(DLL_UNREGISTER_SERVER, m.unregister_server_)}}) {
    if (!ok)
      return core::unexpected(
          ComModuleError{ComModuleError::Kind::MissingExport, name});
  }
  return m;
}

// Emptying the source's handle_ keeps the library from being closed twice.
ComModule::ComModule(ComModule&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)),
      get_class_object_(o.get_class_object_),
      can_unload_now_(o.can_unload_now_),
      register_server_(o.register_server_),
      unregister_server_(o.unregister_server_) {}

ComModule& ComModule::operator=(ComModule&& o) noexcept {
  // Without this test, self-assignment would close the library it is meant to keep.
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, nullptr);
    get_class_object_ = o.get_class_object_;
    can_unload_now_ = o.can_unload_now_;
    register_server_ = o.register_server_;
    unregister_server_ = o.unregister_server_;
  }
  return *this;
}

ComModule::~ComModule() { close(); }

void ComModule::close() {
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace platform::com
